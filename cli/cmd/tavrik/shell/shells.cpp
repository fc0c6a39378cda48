/*
 * Turns the Station's list of shell sessions into what the shell commands show and pick. listOrder
 * sorts the sessions by opening time, and pickShell resolves a typed number against that order.
 * shellRows builds display rows, which shellRowsJSON and shellTableRows then render. Opener names
 * come from memberLabels, a map from user id to label that shellRows looks up, with a fixed phrase
 * when the map has no entry. The numbers pickShell accepts match the numbers shellRows assigns
 * only when both are given the same listOrder result.
 */
#include "cli/cmd/tavrik/shell/shells.h"

#include <algorithm>
#include <charconv>

#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.pb.h"

namespace tavrik {

namespace ap = tavrik::appliance::v1;

namespace {

// Shown as the opener when the opener's user id has no label in the names map, including when the
// id is empty or the user had no name at all.
constexpr char kAnotherMember[] = "another member";

// A decimal integer with an optional sign, as typed.
errs::Result<int64_t> parseNumber(const std::string& s) {
  std::string_view digits = s;
  // The sign is stripped before the digit check, so from_chars, which does not accept a leading
  // '+', sees only digits. The sign is put back at the end from s[0].
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  // Blanks, decimals and an empty string fail here, before any conversion; for example " 1" or
  // "1.5".
  if (!allDigits) return errs::New(textfmt::quote(s) + " is not a whole number");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Only digits remain at this point, so a failure here means overflow. Twenty nines exceed
  // int64_t and are reported as out of range rather than as not a number.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return errs::New(textfmt::quote(s) + " is out of range");
  }
  // Negation is applied to the magnitude that was parsed without its sign, so "-1" yields -1.
  return s[0] == '-' ? -n : n;
}

bool openedBefore(const ap::ShellSessionSummary& a, const ap::ShellSessionSummary& b) {
  const auto& x = a.opened_at();
  const auto& y = b.opened_at();
  // Seconds decide first and nanos only break a tie. So 32400s plus 0.5s sorts after 32400s but
  // before 36000s, and equal pairs compare false both ways.
  return x.seconds() != y.seconds() ? x.seconds() < y.seconds() : x.nanos() < y.nanos();
}

std::string stateText(ap::ShellSessionState state) {
  switch (state) {
    case ap::SHELL_SESSION_STATE_STARTING:
      return "starting";
    case ap::SHELL_SESSION_STATE_RUNNING:
      return "running";
    default:
      return "unknown";
  }
}

}  // namespace

std::vector<ap::ShellSessionSummary> listOrder(
    const google::protobuf::RepeatedPtrField<ap::ShellSessionSummary>& shells) {
  std::vector<ap::ShellSessionSummary> out(shells.begin(), shells.end());
  // stable_sort keeps shells with equal opening times in the relative order the Station sent them,
  // and so fixes their numbers.
  std::stable_sort(out.begin(), out.end(), openedBefore);
  return out;
}

errs::Result<ap::ShellSessionSummary> pickShell(const std::vector<ap::ShellSessionSummary>& shells,
                                                const std::vector<std::string>& args,
                                                const std::string& verb,
                                                const std::string& station) {
  // An empty list is reported before args are looked at, so even a valid-looking number gets this
  // message.
  if (shells.empty()) {
    return errs::User("no shells are open on station " + textfmt::quote(station) +
                      " — run 'tavrik shell' to open one");
  }
  const auto count = static_cast<int64_t>(shells.size());
  if (!args.empty()) {
    auto n = parseNumber(args[0]);
    // Numbers are 1-based: with two shells, "2" yields shells[1]. Zero, negatives and values above
    // count fall through to the error.
    if (n && *n >= 1 && *n <= count) return shells[static_cast<size_t>(*n - 1)];
    // n.error() keeps the parse failure, such as "is not a whole number", as the cause under the
    // user-facing message.
    return errs::User(textfmt::quote(args[0]) + " is not a shell number — 'tavrik shell list' " +
                          "numbers them 1 to " + std::to_string(count),
                      n.error());
  }
  // With no number given, a single shell is picked without asking; two or more need an explicit
  // number.
  if (count == 1) return shells[0];
  return errs::User(std::to_string(count) + " shells are open on station " +
                    textfmt::quote(station) + " — give the number of the one to " + verb +
                    ", from 'tavrik shell list'");
}

std::string memberLabel(const v1::User& user) {
  if (!user.display_name().empty()) return user.display_name();
  // Joining with a space and then trimming means a lone given or family name comes out without
  // stray blanks. If both are empty the result is "", and the next fallback applies.
  const std::string full(textfmt::trimSpace(user.given_name() + " " + user.family_name()));
  if (!full.empty()) return full;
  if (!user.username().empty()) return user.username();
  return user.email();
}

std::map<std::string, std::string> memberLabels(
    const google::protobuf::RepeatedPtrField<v1::User>& users) {
  std::map<std::string, std::string> names;
  for (const auto& u : users) {
    // Users whose every name field is empty are left out rather than mapped to "", so shellRows
    // shows them with the fixed fallback phrase.
    if (std::string label = memberLabel(u); !label.empty()) names[u.user_id()] = std::move(label);
  }
  return names;
}

std::string shellAge(std::chrono::seconds age) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // Negative ages, from an opening time later than now, also land here.
  if (age < minutes(1)) return "just now";
  if (age < hours(1)) {
    return std::to_string(std::chrono::duration_cast<minutes>(age).count()) + "m";
  }
  const auto h = std::chrono::duration_cast<hours>(age);
  // Minutes are what remains after whole hours, truncated: 26h3m59s gives h=26 and m=3, shown as
  // "26h3m".
  const auto m = std::chrono::duration_cast<minutes>(age - h);
  return std::to_string(h.count()) + "h" + std::to_string(m.count()) + "m";
}

std::vector<ShellRow> shellRows(const std::vector<ap::ShellSessionSummary>& shells,
                                const std::map<std::string, std::string>& names) {
  std::vector<ShellRow> rows;
  rows.reserve(shells.size());
  for (const auto& s : shells) {
    ShellRow r;
    // Numbers follow the position in shells, so callers pass the listOrder result to match
    // pickShell's numbering.
    r.Number = static_cast<int>(rows.size()) + 1;
    r.Image = s.image();
    r.ImageDigest = s.image_digest();
    r.Command.assign(s.command().begin(), s.command().end());
    r.Privileged = s.privileged();
    auto name = names.find(s.opened_by_user_id());
    r.OpenedBy = name == names.end() ? kAnotherMember : name->second;
    // Only whole seconds are kept; the nanos that listOrder used for ordering are dropped.
    r.OpenedAt = s.opened_at().seconds();
    r.Watchers = s.watcher_count();
    r.State = stateText(s.state());
    rows.push_back(std::move(r));
  }
  return rows;
}

nlohmann::ordered_json shellRowsJSON(const std::vector<ShellRow>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    out.push_back({{"number", r.Number},
                   {"image", r.Image},
                   {"imageDigest", r.ImageDigest},
                   {"command", r.Command},
                   {"privileged", r.Privileged},
                   {"openedBy", r.OpenedBy},
                   {"openedAt", textfmt::formatRFC3339(r.OpenedAt, false)},
                   {"watchers", r.Watchers},
                   {"state", r.State}});
  }
  return out;
}

std::vector<std::vector<std::string>> shellTableRows(const std::vector<ShellRow>& rows,
                                                     std::chrono::system_clock::time_point now) {
  // Both sides are whole seconds: now at 4000s and OpenedAt at 1000 give an age of 3000s, shown as
  // "50m".
  const auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& r : rows) {
    // Image and opener come from the Station and are made terminal-safe before display. State is
    // one of three fixed words, so it is used as is.
    std::string image = textfmt::terminalSafe(r.Image);
    if (r.Privileged) image += " (privileged)";
    cells.push_back({std::to_string(r.Number), std::move(image), textfmt::terminalSafe(r.OpenedBy),
                     shellAge(std::chrono::seconds(nowSeconds - r.OpenedAt)),
                     std::to_string(r.Watchers), r.State});
  }
  return cells;
}

}  // namespace tavrik
