/*
 * Builds the shared texts of task records: a dash-joined key from a node name, readable bodies for
 * start, stop and observe records, a log severity for a stop outcome, and the data-pair attribute
 * keys. TaskDataKey puts the prefix in front of a pair's key and TaskDataPairs strips that prefix
 * back off, so pairs written with one are listed by the other.
 */
#include "common/pkg/otelattrs/otelattrs.h"

#include <algorithm>

#include "common/pkg/textfmt/textfmt.h"

namespace otelattrs {

std::string NodeKey(std::string_view name) {
  // After lower-casing, every byte of a non-ASCII character is a separator,
  // so the walk needs no decoding.
  const std::string lower = textfmt::toLower(name);
  std::string key;
  bool pendingSeparator = false;
  for (char c : lower) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!kept) {
      // A separator is remembered only once a kept character exists, so leading runs vanish; e.g.
      // "  Flash--Shield  " gives "flash-shield".
      pendingSeparator = !key.empty();
      continue;
    }
    // The dash is written only in front of the next kept character, so a trailing run of
    // separators never shows up.
    if (pendingSeparator) key += '-';
    pendingSeparator = false;
    key += c;
  }
  return key;
}

std::string TaskStartBody(std::string_view name) { return "Started task " + textfmt::quote(name); }

std::string TaskStopBody(std::string_view name, std::string_view outcome, std::string_view reason) {
  std::string phrase = "stopped";
  // Matching is exact and case-sensitive, so "skipped" or "Pass" falls through to "stopped".
  if (outcome == "pass") {
    phrase = "passed";
  } else if (outcome == "fail") {
    phrase = "failed";
  } else if (outcome == "skip") {
    phrase = "skipped";
  } else if (outcome == "error") {
    phrase = "errored";
  } else if (outcome == "aborted") {
    phrase = "aborted";
  } else if (outcome == "inconclusive") {
    phrase = "was inconclusive";
  }
  std::string body = "Task " + textfmt::quote(name) + " " + phrase;
  if (!reason.empty()) {
    body += ": ";
    body += reason;
  }
  return body;
}

std::string TaskStopSeverity(std::string_view outcome) {
  // Only fail and error are ERROR; aborted, inconclusive and any unknown word are INFO.
  return outcome == "fail" || outcome == "error" ? "ERROR" : "INFO";
}

std::string TaskObserveBody(std::string_view name, std::string_view value, std::string_view unit,
                            std::string_view verdict) {
  std::string body = "Observed ";
  body += name;
  body += '=';
  body += value;
  if (!unit.empty()) {
    body += ' ';
    body += unit;
  }
  if (verdict == "fail" || verdict == "marginal") {
    body += " (";
    body += verdict;
    body += ')';
  }
  return body;
}

std::string TaskDataKey(std::string_view key) {
  std::string out = kTaskDataPrefix;
  out += key;
  return out;
}

std::vector<std::string> TaskDataPairs(const std::map<std::string, std::string>& attrs) {
  const std::string_view prefix = kTaskDataPrefix;
  std::vector<std::string> pairs;
  for (const auto& [k, v] : attrs) {
    // The prefix ends with a dot, so a key such as "tavrik.task.database" is not taken as a pair.
    if (k.size() >= prefix.size() && k.compare(0, prefix.size(), prefix) == 0) {
      pairs.push_back(k.substr(prefix.size()) + "=" + v);
    }
  }
  // The keys' order is not the pairs' order: "a=2" sorts after "a.b=1"
  // though "a" sorts before "a.b".
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace otelattrs
