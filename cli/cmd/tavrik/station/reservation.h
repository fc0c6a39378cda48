// What `station reserve`, `status`, `request` and `handoff` read from their
// flags and print: the idle time-out, the flag rules, the holder and
// status views, the sentences, and the waiting reserve loop.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/cmdutil/output.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/v1/admin_service.pb.h"

namespace tavrik {

// ---- Flags

// --timeout as idle_timeout_seconds: none for empty text (the
// Organization's default), 0 for "never" in any case, else a duration of at
// least one second in whole seconds. Anything else is a user error.
errs::Result<std::optional<int64_t>> parseIdleTimeout(std::string_view text);

// The flags of `station reserve`.
struct ReserveOptions {
  std::string reason;
  std::string timeout;
  bool wait = false;
  bool free = false;
  bool force = false;
};
// The user errors for --free with --wait, --reason or --timeout, and for
// --force with --wait.
errs::Error checkReserveFlags(const ReserveOptions& opts);

// Which call `station reserve` makes.
enum class ReserveAction {
  Reserve,       // ReserveAppliance
  Release,       // ReleaseAppliance
  ForceRelease,  // OverrideReservation, RELEASE
  ForceTake,     // OverrideReservation, TAKE
};
ReserveAction reserveAction(const ReserveOptions& opts);

// The answer of `station handoff`: true for accept, false for decline, in
// any case; anything else is a user error.
errs::Result<bool> parseHandoffAnswer(std::string_view answer);

// ---- Waiting for a Station

// How long `station reserve --wait` waits between two attempts.
inline constexpr std::chrono::seconds kReserveRetryInterval{10};

// Sends one ReserveAppliance request.
using ReserveCall = std::function<errs::Error()>;
// Waits kReserveRetryInterval; gives the cancellation when a signal ends
// the wait first.
using ReservePause = std::function<errs::Error()>;

// Reserves: a failure is "ReserveAppliance: %w", except that with wait a
// FailedPrecondition refusal that does not say the Station is offline
// prints "<its message> Waiting…" on errOut, pauses and tries again. A
// cancelled pause ends it with the user error "stopped waiting for <shownName>".
errs::Error reserveUntilHeld(const ReserveCall& call, bool wait, const ReservePause& pause,
                             std::ostream& errOut, const std::string& shownName);

// ---- Views and sentences (reservation none: nullptr)

// A duration to the minute, short: 8h, 1h30m, 45m.
std::string shortDuration(std::chrono::nanoseconds d);

// Local "YYYY-MM-DD hh:mm" and, in parentheses, how far from now: "in 2m",
// "now" or "2h ago".
std::string humanTime(const google::protobuf::Timestamp& t,
                      std::chrono::system_clock::time_point now);

// Who holds it: "a runbook run [started by X]", "an update to V", "you",
// the holder's name, or "another person".
std::string reservationHolder(const tavrik::v1::Reservation* r);

// "You hold %s. It is freed after %s without activity." when the hold
// expires, else "You hold %s until you free it.".
std::string heldMessage(const std::string& id, const std::string& name,
                        const tavrik::v1::Reservation* r);

// The rows of the `station status` view of a held Station.
std::vector<Row> reservationRows(const std::string& id, const std::string& name,
                                 const tavrik::v1::Reservation& r,
                                 std::chrono::system_clock::time_point now);
// "%s is free." without a reservation, else the key/value view of
// reservationRows; no line break at the end.
std::string renderReservation(const std::string& id, const std::string& name,
                              const tavrik::v1::Reservation* r,
                              std::chrono::system_clock::time_point now);

// With json the reservation as a GetReservationResponse ("{}" for none),
// else the sentence; a line break after either.
errs::Error printReservationResult(std::ostream& out, bool json, const tavrik::v1::Reservation* r,
                                   const std::string& sentence);

// "%s is free." after freeing.
std::string freedMessage(const std::string& id, const std::string& name);
// "Asked %s for %s. You get a notification when they answer."
std::string requestedMessage(const std::string& id, const std::string& name,
                             const tavrik::v1::Reservation* r);
// "%s now holds %s." after accepting, "You keep %s." after declining.
std::string handoffMessage(const std::string& id, const std::string& name, bool accept,
                           const tavrik::v1::Reservation* r);

}  // namespace tavrik
