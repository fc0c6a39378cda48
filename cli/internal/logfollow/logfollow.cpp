/*
 * Prints Station log entries as text or JSON and follows the live WatchLogs stream. followLogs
 * opens one stream per attempt with since set to the SeenLines cursor. It passes each entry
 * through SeenLines::add, so that replays and repeats are dropped, and hands new ones to a
 * LinePrinter from logLinePrinter. Between attempts it waits through Clock with a doubling delay,
 * and cancellation of the context ends the loop as a success. runLogFollow takes stub, context and
 * clock from Env and must call env.signals() before taking the context.
 */
#include "cli/internal/logfollow/logfollow.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

using namespace std::chrono_literals;

std::string formatTS(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return "-";
  const auto t = static_cast<time_t>(ts->seconds());
  std::tm tm{};
  // localtime_r yields null for a time the calendar cannot hold.
  if (localtime_r(&t, &tm) == nullptr) return "-";
  char buf[64];
  // %04d is a minimum width, so the year 10000 prints in full.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

// Unix nanoseconds in decimal, without the overflow of 64 bits far from now.
std::string unixNanos(const google::protobuf::Timestamp& ts) {
  // 128 bits are used because seconds times 10^9 passes the int64 range near the year 2262. A
  // negative total is printed as its magnitude with '-' appended, which the reversal moves to the
  // front.
  __int128 n = static_cast<__int128>(ts.seconds()) * 1000000000 + ts.nanos();
  const bool negative = n < 0;
  if (negative) n = -n;
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  if (negative) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::string logLineKey(const v1::LogEntry& e) {
  std::string key = unixNanos(e.timestamp());
  // NUL separators keep field boundaries apart, so severity "ab" with unit "c" differs from "a"
  // with "bc", as long as no field holds a NUL itself.
  key += '\0';
  key += e.severity();
  key += '\0';
  key += e.unit();
  key += '\0';
  key += e.body();
  return key;
}

void printLogLine(std::ostream& out, const v1::LogEntry& e) {
  // padRight pads to 7 but never cuts, so "CRITICAL" widens the bracket.
  out << formatTS(e.has_timestamp() ? &e.timestamp() : nullptr) << " ["
      << textfmt::padRight(textfmt::terminalSafe(e.severity()), 7) << "] "
      << textfmt::terminalSafe(e.body()) << "\n";
}

void printLogLineJSON(std::ostream& out, std::ostream& err, const v1::LogEntry& e) {
  auto line = protoJSONLine(e);
  // The encoding error goes to err and nothing goes to out, so one entry that cannot be encoded
  // does not stop the rest.
  if (!line) {
    err << line.error().text() << "\n";
    return;
  }
  out << *line << "\n";
}

LinePrinter logLinePrinter(std::ostream& out, std::ostream& err, bool json) {
  // Both lambdas keep references to the streams, which must outlive the printer.
  if (json) return [&out, &err](const v1::LogEntry& e) { printLogLineJSON(out, err, e); };
  return [&out](const v1::LogEntry& e) { printLogLine(out, e); };
}

SeenLines::SeenLines(const google::protobuf::Timestamp& start)
    : cursor_(start.seconds(), start.nanos()) {}

bool SeenLines::add(const v1::LogEntry& e) {
  const Instant at(e.timestamp().seconds(), e.timestamp().nanos());
  // A line already in the set leaves both the set and the cursor untouched.
  if (!seen_.emplace(at, logLineKey(e)).second) return false;
  // The cursor only moves forward. Entries more than 30 s before it, at the same nanos, are then
  // erased from the front, which holds the oldest because the set orders by Instant. With the
  // cursor at 41 s, an entry at 10 s goes and may print again; at 40 s it stays.
  cursor_ = std::max(cursor_, at);
  // A reconnect replays from the cursor, so older lines cannot come again.
  const Instant horizon(cursor_.first - 30, cursor_.second);
  while (!seen_.empty() && seen_.begin()->first < horizon) seen_.erase(seen_.begin());
  // A late entry older than the horizon is erased right after insertion, yet it is still reported
  // as new.
  return true;
}

google::protobuf::Timestamp SeenLines::cursor() const {
  google::protobuf::Timestamp t;
  t.set_seconds(cursor_.first);
  t.set_nanos(cursor_.second);
  return t;
}

namespace {

// Codes that another attempt would only meet again.
bool fatalWatchCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return true;
    default:
      return false;
  }
}

constexpr std::chrono::nanoseconds kFirstDelay = 1s;
constexpr std::chrono::nanoseconds kLongestDelay = 15s;

}  // namespace

errs::Error followLogs(const callctx::Context& ctx, v1::AdminService::StubInterface& stub,
                       Clock& clock, const FollowTarget& target, const LinePrinter& print) {
  SeenLines seen(target.since);
  std::chrono::nanoseconds delay = kFirstDelay;
  while (!ctx.done()) {
    // Each attempt asks again from the cursor, so entries at the newest time seen come again and
    // are dropped by seen.add.
    v1::WatchLogsRequest req;
    req.set_station_id(target.stationID);
    req.set_session_id(target.sessionID);
    req.set_signal(target.signal);
    *req.mutable_since() = seen.cursor();

    grpc::ClientContext call;
    callctx::Registration cancelCall = ctx.applyTo(call);
    auto stream = stub.WatchLogs(&call, req);
    v1::LogEntry entry;
    while (stream->Read(&entry)) {
      if (!seen.add(entry)) continue;
      print(entry);
      // Only a printed line resets the delay; a replayed one leaves it growing.
      delay = kFirstDelay;
    }
    // An orderly end is retried like a failure: the follow runs until stopped.
    const grpc::Status status = stream->Finish();
    // This is checked before the status, because a cancelled call ends with an error status and
    // that counts as a success here.
    if (ctx.done()) return {};
    if (fatalWatchCode(status.error_code())) {
      return errs::Wrap("WatchLogs: ", callctx::statusError(status));
    }
    // A true result means ctx ended during the wait, so the follow returns success without another
    // call.
    if (clock.sleep(delay, ctx)) return {};
    // 8 s doubled is 16 s and is capped to 15 s, so the waits run 1, 2, 4, 8, 15, 15 s.
    delay = std::min(delay * 2, kLongestDelay);
  }
  return {};
}

errs::Error runLogFollow(Env& env, const FollowTarget& target, const LinePrinter& print) {
  // Calls made from here on descend from the signal context.
  env.signals();
  auto stub = env.cloud().stub<v1::AdminService::Stub>();
  if (!stub) return stub.error();
  auto ctx = env.cloud().context();
  if (!ctx) return ctx.error();
  env.err << "Following logs (Ctrl+C to stop)...\n";
  // Flushed so that the notice appears before any line.
  env.err.flush();
  return followLogs(*ctx, **stub, env.clock, target, [&](const v1::LogEntry& e) {
    print(e);
    // Each line is flushed as it is printed, so a reader on a pipe sees it at once.
    env.out.flush();
  });
}

}  // namespace tavrik
