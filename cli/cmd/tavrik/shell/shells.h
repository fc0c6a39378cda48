// The shells open on a Station as `shell list` shows them and as `join` and
// `close` pick them: ordered oldest first, numbered from 1.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/shell.pb.h"

namespace tavrik::v1 {
class User;
}  // namespace tavrik::v1

namespace tavrik {

// The shells in list order: by opened_at, oldest first; equal times keep
// the Station's order.
std::vector<appliance::v1::ShellSessionSummary> listOrder(
    const google::protobuf::RepeatedPtrField<appliance::v1::ShellSessionSummary>& shells);

// The shell that args names for verb ("join" or "close"): its number in
// list order, or the only shell when none is given. station is the label
// the messages name.
errs::Result<appliance::v1::ShellSessionSummary> pickShell(
    const std::vector<appliance::v1::ShellSessionSummary>& shells,
    const std::vector<std::string>& args, const std::string& verb, const std::string& station);

// How a user is named: display name, else given and family name, else
// user name, else e-mail; "" when the record has none of them.
std::string memberLabel(const v1::User& user);
// Opener names by user id, for the labels that are not empty.
std::map<std::string, std::string> memberLabels(
    const google::protobuf::RepeatedPtrField<v1::User>& users);

// "just now" under a minute, then "12m", then "3h5m".
std::string shellAge(std::chrono::seconds age);

// One listed shell; text as it came from the Station (not made safe).
struct ShellRow {
  int Number = 0;
  std::string Image;
  std::string ImageDigest;
  std::vector<std::string> Command;
  bool Privileged = false;
  std::string OpenedBy;  // the opener's name, or "another member"
  int64_t OpenedAt = 0;  // seconds since the epoch, whole
  uint32_t Watchers = 0;
  std::string State;  // "starting", "running" or "unknown"
};

// The rows of shells in list order, openers named from names.
std::vector<ShellRow> shellRows(const std::vector<appliance::v1::ShellSessionSummary>& shells,
                                const std::map<std::string, std::string>& names);

// The JSON array of `shell list --format json`: openedAt in RFC 3339, local zone.
nlohmann::ordered_json shellRowsJSON(const std::vector<ShellRow>& rows);
// The cells of the text table, outside text made terminal-safe; ages from now.
std::vector<std::vector<std::string>> shellTableRows(const std::vector<ShellRow>& rows,
                                                     std::chrono::system_clock::time_point now);

}  // namespace tavrik
