/*
 * Builds the shared tables and patterns as function-local statics. Each one is created on its
 * first call, only once even when first calls overlap, and is returned by reference.
 */
#include "cli/internal/cmdutil/tables.h"

namespace tavrik {

const std::map<std::string, int>& reportKinds() {
  // "station-failures" and "bench-failures" both map to 5, so either word asks for the same
  // report.
  static const std::map<std::string, int> kinds = {
      {"yield", 1},       {"pareto", 2},           {"control-chart", 3},
      {"reliability", 4}, {"station-failures", 5}, {"bench-failures", 5},
  };
  return kinds;
}

const std::map<std::string, int>& unitReferenceWords() {
  static const std::map<std::string, int> words = {
      {"none", 0},
      {"known-good", 1},
      {"known-bad", 2},
  };
  return words;
}

const std::map<std::string, std::string>& outcomeByName() {
  // Only "skipped" changes: it is stored as "skip", the word that outcomeRank uses.
  static const std::map<std::string, std::string> outcomes = {
      {"pass", "pass"},       {"fail", "fail"},    {"error", "error"},
      {"aborted", "aborted"}, {"skipped", "skip"}, {"inconclusive", "inconclusive"},
  };
  return outcomes;
}

const std::map<std::string, int>& outcomeRank() {
  static const std::map<std::string, int> ranks = {
      {"skip", 1}, {"pass", 2}, {"inconclusive", 3}, {"aborted", 4}, {"fail", 5}, {"error", 6},
  };
  return ranks;
}

const RE2& diagnosisCodePattern() {
  // The pattern is anchored at both ends: "E_42" matches, but "e42" does not, and neither does an
  // empty code, because + needs at least one character.
  static const RE2 pattern("^[A-Z0-9_]+$");
  return pattern;
}

const RE2& interfaceModePattern() {
  // For "interface is in static mode" the first group captures "static"; \S+ stops at the next
  // space.
  static const RE2 pattern(R"(interface is in (\S+) mode)");
  return pattern;
}

const ActivityStyles& activityStyles() {
  static const ActivityStyles styles = {
      .time = {245, false},
      .peripheral = {111, false},
      .inbound = {77, false},
      .outbound = {214, false},
      .error = {203, true},
      .event = {245, false},
  };
  return styles;
}

const errs::Error& errUartNoAnswer() {
  static const errs::Error err = errs::User(
      "cannot open the UART: the Station did not answer; it may run an older release that cannot "
      "stream a UART, so update it",
      errs::DeadlineExceeded());
  return err;
}

}  // namespace tavrik
