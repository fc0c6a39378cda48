// The run plan: the nodes a run may open, each with the observations it
// makes and their limits. A plan file is checked and written in canonical
// form (RFC 8785), so plans that differ only in layout share one digest.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace runplan {

struct Observation {
  std::string Name;
  std::string Unit;
  // Each limit is inclusive; an absent limit differs from a limit of 0.
  std::optional<double> Lower;
  std::optional<double> Upper;
  std::optional<double> MarginalLower;
  std::optional<double> MarginalUpper;

  bool operator==(const Observation&) const = default;
};

struct Node {
  std::string Key;
  std::string Parent;
  std::string Kind;
  std::string Name;
  std::vector<runplan::Observation> Observations;

  // The first observation of that exact name, or null.
  const runplan::Observation* Observation(std::string_view name) const;

  bool operator==(const Node&) const = default;
};

struct Plan {
  std::vector<runplan::Node> Nodes;

  // The first node of that exact key, or null.
  const runplan::Node* Find(std::string_view key) const;

  bool operator==(const Plan&) const = default;
};

// A plan file in canonical form, and what it declares.
struct Canonical {
  std::string text;
  Plan plan;
};

// Checks a plan file and writes it in canonical form: UTF-8, one JSON
// object and nothing but white space after it, no member twice in an
// object, members of the plan's own of the right type, and nodes that form
// a tree. Members the plan does not know stay in the text.
errs::Result<Canonical> Canonicalize(std::string_view bytes);

// SHA-256 of the canonical text, 64 lower-case hexadecimal digits.
std::string Digest(std::string_view canonical);

// "pass", "fail", "marginal", or "unset" when no limit is given. A value
// equal to a limit lies within it.
std::string Judge(double value, std::optional<double> lower, std::optional<double> upper,
                  std::optional<double> marginalLower, std::optional<double> marginalUpper);

// The plan as the task state file keeps it: the plan's own members only.
nlohmann::ordered_json toJSON(const Plan& plan);
// A plan read back from that form (or any JSON of the plan's shape).
errs::Result<Plan> fromJSON(const nlohmann::ordered_json& json);

}  // namespace runplan
