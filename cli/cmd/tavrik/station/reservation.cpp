/*
 * Checks the `station reserve` flags, runs the reserve call with an optional wait loop, and turns
 * Reservation messages into sentences and key-value rows. Times are shown as a clock time plus a
 * phrase relative to now, rounded to the minute. That arithmetic runs in 128-bit integers and
 * saturates to the int64 nanosecond range, so distant timestamps cannot wrap. reserveUntilHeld
 * retries through the caller's pause only while waiting and only on FailedPrecondition refusals
 * from an online Station. Names and messages from the cloud pass through terminalSafe before they
 * are shown.
 */
#include "cli/cmd/tavrik/station/reservation.h"

#include <limits>
#include <ostream>

#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/station_match.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// gRPC's FailedPrecondition code, the refusal the wait loop retries.
constexpr int kFailedPreconditionCode = 9;

using std::chrono::nanoseconds;

// A Station without a name is shown by its id.
std::string shown(const std::string& id, const std::string& name) {
  return textfmt::terminalSafe(name.empty() ? id : name);
}

// Durations saturate instead of wrapping around.
int64_t clampToInt64(__int128 v) {
  constexpr auto lo = std::numeric_limits<int64_t>::min();
  constexpr auto hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v < lo ? lo : v > hi ? hi : v);
}

errs::Error badTimeout(std::string_view text, errs::Error cause = {}) {
  return errs::User(
      "--timeout takes a duration such as 30m or 2h, or never, not " + textfmt::quote(text),
      std::move(cause));
}

// Rounds to the nearest minute, a half minute away from zero.
nanoseconds roundToMinute(nanoseconds d) {
  // m is 60e9 ns. For example, 90s gives r = 30s and out = 60s, and r + r >= m lifts it to 120s.
  // -89s gives r = 29s and out = -60s, which stays.
  constexpr int64_t m = nanoseconds(std::chrono::minutes(1)).count();
  __int128 v = d.count();
  __int128 r = v % m;
  // In C++, % takes the sign of the dividend, so the remainder is made positive before it is
  // stepped toward zero.
  if (r < 0) r = -r;
  __int128 out = v < 0 ? v + r : v - r;
  if (r + r >= m) out += v < 0 ? -m : m;
  return nanoseconds(clampToInt64(out));
}

// t − now, held to what a duration can carry.
nanoseconds until(const google::protobuf::Timestamp& t, std::chrono::system_clock::time_point now) {
  // seconds × 1e9 can exceed int64 for distant timestamps, so the sum is taken in 128 bits and
  // clamped afterwards.
  __int128 tn = static_cast<__int128>(t.seconds()) * 1000000000 + t.nanos();
  __int128 nn = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  return nanoseconds(clampToInt64(tn - nn));
}

}  // namespace

errs::Result<std::optional<int64_t>> parseIdleTimeout(std::string_view text) {
  // An empty text means --timeout was not given, which is an empty optional, unlike 0.
  if (text.empty()) return std::optional<int64_t>();
  // "never" matches in any case and gives 0.
  if (textfmt::equalFold(text, "never")) return std::optional<int64_t>(0);
  auto d = textfmt::parseDuration(text);
  if (!d) return badTimeout(text, d.error());
  if (d->count() < 0) return badTimeout(text);
  // Whole seconds would turn a shorter time-out into 0, which means never.
  if (*d < std::chrono::seconds(1)) {
    return errs::User("--timeout " + textfmt::quote(text) +
                      " is shorter than a second: give at least 1s, or never to keep the "
                      "Station until you free it");
  }
  // Truncates to whole seconds, for example 1500ms gives 1; the check above keeps this from
  // reaching 0.
  return std::optional<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(*d).count());
}

errs::Error checkReserveFlags(const ReserveOptions& o) {
  // --free excludes --wait, --reason and --timeout, but may go with --force.
  if (o.free && (o.wait || !o.reason.empty() || !o.timeout.empty())) {
    return errs::User("--free cannot be combined with --reason, --timeout or --wait");
  }
  if (o.force && o.wait) {
    return errs::User("--force takes the Station now, so it cannot be combined with --wait");
  }
  return {};
}

ReserveAction reserveAction(const ReserveOptions& o) {
  // The two flags choose one of the four actions.
  if (o.free) return o.force ? ReserveAction::ForceRelease : ReserveAction::Release;
  return o.force ? ReserveAction::ForceTake : ReserveAction::Reserve;
}

errs::Result<bool> parseHandoffAnswer(std::string_view answer) {
  // The answer matches in any case, so "Accept" gives true.
  std::string word = textfmt::toLower(answer);
  if (word == "accept") return true;
  if (word == "decline") return false;
  return errs::User("answer a request with accept or decline, not " + textfmt::quote(answer),
                    errs::New(std::string(answer)));
}

errs::Error reserveUntilHeld(const ReserveCall& call, bool wait, const ReservePause& pause,
                             std::ostream& errOut, const std::string& shownName) {
  // Repeats until the call succeeds, the error is not one to wait on, or the pause fails.
  for (;;) {
    errs::Error err = call();
    if (!err) return {};
    auto st = errs::FindStatus(err);
    // An offline Station refuses with FailedPrecondition too, but waiting
    // would not end while it stays offline.
    if (!wait || !st || st->code != kFailedPreconditionCode || isStationOffline(err)) {
      return errs::Wrap("ReserveAppliance: ", err);
    }
    // The cloud's refusal message is printed and flushed before the pause, so the user sees why
    // the command is waiting.
    errOut << st->message << " Waiting\u2026\n";
    errOut.flush();
    // A failing pause ends the wait as a user error, with the pause's error as its cause.
    if (errs::Error stop = pause()) return errs::User("stopped waiting for " + shownName, stop);
  }
}

std::string shortDuration(nanoseconds d) {
  // A hold shorter than a minute would round to nothing.
  if (d > nanoseconds::zero() && d < std::chrono::minutes(1)) {
    return textfmt::formatDuration(std::chrono::round<std::chrono::seconds>(d));
  }
  std::string s = textfmt::formatDuration(roundToMinute(d));
  // Trims zero units from a text such as 2h0m0s: first to 2h0m, then to 2h.
  if (s.ends_with("0s")) s.resize(s.size() - 2);
  if (s.ends_with("h0m")) s.resize(s.size() - 2);
  return s;
}

std::string humanTime(const google::protobuf::Timestamp& t,
                      std::chrono::system_clock::time_point now) {
  // Rounding comes before the sign test, so anything within 30 seconds of now reads "now".
  nanoseconds d = roundToMinute(until(t, now));
  std::string phrase;
  if (d.count() > 0) {
    phrase = "in " + shortDuration(d);
  } else if (d.count() == 0) {
    phrase = "now";
  } else {
    // Negating the minimum duration would overflow, so it is shown as the maximum instead.
    phrase = shortDuration(d == nanoseconds::min() ? nanoseconds::max() : -d) + " ago";
  }
  return textfmt::formatTime(t.seconds(), "%Y-%m-%d %H:%M") + " (" + phrase + ")";
}

std::string reservationHolder(const tavrik::v1::Reservation* r) {
  if (r != nullptr) {
    // Kind is tested before held_by_caller, so a run or an update is described by its kind even
    // when the caller holds it.
    if (r->kind() == tavrik::v1::RESERVATION_KIND_RUN) {
      return r->holder_name().empty()
                 ? "a runbook run"
                 : "a runbook run started by " + textfmt::terminalSafe(r->holder_name());
    }
    if (r->kind() == tavrik::v1::RESERVATION_KIND_UPDATE) {
      return "an update to " + textfmt::terminalSafe(r->update_version());
    }
    if (r->held_by_caller()) return "you";
  }
  // A null reservation or one with no holder name reads "another person".
  if (r == nullptr || r->holder_name().empty()) return "another person";
  return textfmt::terminalSafe(r->holder_name());
}

std::string heldMessage(const std::string& id, const std::string& name,
                        const tavrik::v1::Reservation* r) {
  // An expiry time marks an idle time-out, and the sentence gives the time-out length, not the
  // expiry time.
  if (r != nullptr && r->has_expires_at()) {
    return "You hold " + shown(id, name) + ". It is freed after " +
           shortDuration(std::chrono::seconds(r->idle_timeout_seconds())) + " without activity.";
  }
  return "You hold " + shown(id, name) + " until you free it.";
}

std::vector<Row> reservationRows(const std::string& id, const std::string& name,
                                 const tavrik::v1::Reservation& r,
                                 std::chrono::system_clock::time_point now) {
  // The Reason and Expires rows appear only for manual reservations.
  bool manual = r.kind() == tavrik::v1::RESERVATION_KIND_MANUAL;
  std::vector<Row> rows;
  rows.push_back({"Station", shown(id, name)});
  rows.push_back({"Held by", reservationHolder(&r)});
  if (manual && !r.reason().empty()) rows.push_back({"Reason", textfmt::terminalSafe(r.reason())});
  if (r.has_acquired_at()) rows.push_back({"Since", humanTime(r.acquired_at(), now)});
  if (manual) {
    rows.push_back(
        {"Expires", r.has_expires_at() ? humanTime(r.expires_at(), now) + " if idle" : "never"});
  }
  if (r.has_request()) {
    const auto& req = r.request();
    // The caller comes first, then the requester's name, then a generic "Another person".
    std::string who = req.by_caller()                 ? "You"
                      : !req.requester_name().empty() ? textfmt::terminalSafe(req.requester_name())
                                                      : "Another person";
    std::string text = who + " asked for it";
    if (!req.message().empty()) text += ": " + textfmt::terminalSafe(req.message());
    rows.push_back({"Request", text});
  }
  return rows;
}

std::string renderReservation(const std::string& id, const std::string& name,
                              const tavrik::v1::Reservation* r,
                              std::chrono::system_clock::time_point now) {
  // No reservation means the Station is free.
  if (r == nullptr) return freedMessage(id, name);
  return renderKV(reservationRows(id, name, *r, now));
}

errs::Error printReservationResult(std::ostream& out, bool json, const tavrik::v1::Reservation* r,
                                   const std::string& sentence) {
  if (json) {
    tavrik::v1::GetReservationResponse reply;
    // With no reservation, the reply's reservation field is left unset.
    if (r != nullptr) *reply.mutable_reservation() = *r;
    return writeProtoJSON(out, reply);
  }
  // The sentence is used only for text output; JSON output ignores it.
  out << sentence << '\n';
  return {};
}

std::string freedMessage(const std::string& id, const std::string& name) {
  return shown(id, name) + " is free.";
}

std::string requestedMessage(const std::string& id, const std::string& name,
                             const tavrik::v1::Reservation* r) {
  return "Asked " + reservationHolder(r) + " for " + shown(id, name) +
         ". You get a notification when they answer.";
}

std::string handoffMessage(const std::string& id, const std::string& name, bool accept,
                           const tavrik::v1::Reservation* r) {
  if (accept) return reservationHolder(r) + " now holds " + shown(id, name) + ".";
  return "You keep " + shown(id, name) + ".";
}

}  // namespace tavrik
