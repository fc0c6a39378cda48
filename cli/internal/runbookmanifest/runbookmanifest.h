// Runbook manifests: one YAML document under .tavrik/runbooks declaring a
// runbook's container, secrets, requirements, inputs, files and command.
// Parse reads one file into a Manifest, or reports every problem of the
// file, each with the path and line of the node concerned:
//
//   auto parsed = runbookmanifest::Parse(text);
//   if (!parsed.ok()) for (const auto& e : parsed.errors()) print(e.text());
//   // line 14: inputs.SERIAL.type: required: declare string, integer, enum or file
//
// The checks the rules use are offered on their own too: the slug of a
// manifest file, environment-variable names, repository paths, file-name
// patterns, workflow and branch names.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace tavrik::v1 {
class RunbookInput;
class RunbookInputSource;
}  // namespace tavrik::v1

namespace runbookmanifest {

inline constexpr std::string_view kDefaultImage = "ubuntu:26.04";
inline constexpr size_t kMaxSlugLength = 100;
inline constexpr size_t kMaxPatternBytes = 256;

struct Container {
  std::string Image = std::string(kDefaultImage);
  bool Privileged = false;
};

struct PartRequirement;

// One entry of a part requirement's `with`: a value, or a nested part.
struct FieldMatch {
  std::string Field;  // the key as written
  std::string Value;  // the scalar's text as written ("3" for a plain 3)
  std::shared_ptr<PartRequirement> Nested;
};

struct PartRequirement {
  std::vector<std::string> Numbers;
  std::vector<FieldMatch> With;  // in document order
};

// A key under `requires`: a part (Part set) or a peripheral kind.
struct Requirement {
  std::string ID;
  std::optional<PartRequirement> Part;
  std::string Peripheral;
};

enum class SourceKind { kGitHubRelease, kGitHubAction };

// Where a file input may come from.
struct Source {
  SourceKind Kind = SourceKind::kGitHubRelease;
  std::string URL;
  std::string Pattern;  // a regular expression: the regex, or the glob translated
  bool Prereleases = false;
  std::string Workflow;
  std::string Branch;
};

// "string", "integer", "enum" or "file".
using InputType = std::string;

struct Input {
  std::string ID;
  std::string Name;
  std::string Description;
  InputType Type;
  bool Required = false;
  std::optional<std::string> Default;  // every type but "file"
  std::vector<std::string> Values;     // an enum's
  std::string DefaultFile;             // a file input's default: a repository path
  std::optional<runbookmanifest::Source> Source;
};

struct Manifest {
  std::string Name;
  std::string Description;
  std::vector<std::string> Labels;
  runbookmanifest::Container Container;
  std::vector<std::string> Secrets;
  std::vector<Requirement> Requires;  // in document order
  std::vector<Input> Inputs;          // in document order
  std::vector<std::string> Files;     // repository paths or patterns
  std::string Command;

  // Every input's declaration, in order.
  std::vector<tavrik::v1::RunbookInput> RunbookInputs() const;
  // Input id to default file, for the inputs that have one.
  std::map<std::string, std::string> DefaultFiles() const;
};

// One problem: the path of the node concerned ("inputs.SERIAL.type", "" for
// the whole file) and its line (from 1; 0 for none).
struct Error {
  std::string Path;
  int Line = 0;
  std::string Message;

  // "line 14: inputs.SERIAL.type: <message>"; the parts that are empty left out.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

// Every problem of a file, in the order of the walk.
using Errors = std::vector<Error>;

// A Manifest, or its Errors; never both.
class Parsed {
 public:
  explicit Parsed(Manifest m) : v_(std::move(m)) {}
  explicit Parsed(Errors errors) : v_(std::move(errors)) {}
  bool ok() const { return v_.index() == 0; }
  const Manifest& manifest() const { return std::get<0>(v_); }
  const Errors& errors() const { return std::get<1>(v_); }
  // The problems' texts joined by line feeds; "" when ok.
  std::string text() const;

 private:
  std::variant<Manifest, Errors> v_;
};

// Reads one manifest file's bytes.
Parsed Parse(std::string_view content);

tavrik::v1::RunbookInput Proto(const Input& in);
tavrik::v1::RunbookInputSource Proto(const Source& src);

// The regular expression for a file-name glob: "*" any text ("/" too), "?"
// one character, everything else literal: "*.bin" → "^.*\.bin$".
std::string GlobPattern(std::string_view glob);

// Each check gives a message, empty when the text passes.

// A letter or "_" then letters, digits and "_", not starting "TAVRIK_".
std::string CheckEnvVarName(std::string_view name);
// CheckEnvVarName, and not a name the shell or libc reads (PATH, LC_*, ...).
std::string CheckManifestEnvVarName(std::string_view name);
// A file or pattern inside the repository, relative to its root, "/"-separated.
std::string CheckRepoPath(std::string_view path);
// Non-empty, at most 256 bytes, and a valid RE2 expression.
std::string CheckPattern(std::string_view what, std::string_view pattern, std::string_view owner);
// A workflow file name such as build.yml, with no directory.
std::string CheckWorkflow(std::string_view name);
// A branch name of 1 to 256 bytes without blanks, ~^:?*[\ or controls.
std::string CheckBranch(std::string_view name);

// Letters, digits, ".", "_" and "-", starting with a letter or digit, at
// most 100 characters.
bool ValidSlug(std::string_view text);
// The runbook's slug from its manifest's file name: flash-fw.yaml → flash-fw.
errs::Result<std::string> Slug(std::string_view fileName);

}  // namespace runbookmanifest
