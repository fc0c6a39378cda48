// A Station's log lines: their two printed forms, the "seconds" time format,
// and the follower of the live log stream that drops repeated entries,
// reconnects with back-off and ends on Ctrl+C or SIGTERM.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <utility>

#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

class Clock;
class Env;

// Local "YYYY-MM-DD hh:mm:ss"; "-" for none or a time the calendar cannot show.
std::string formatTS(const google::protobuf::Timestamp* ts);

// What makes two entries the same line: time (Unix nanoseconds; none is the
// epoch), severity, unit and body, joined by NUL bytes.
std::string logLineKey(const tavrik::v1::LogEntry& e);

// "<time> [<severity padded to 7>] <body>", outside text escaped.
void printLogLine(std::ostream& out, const tavrik::v1::LogEntry& e);
// The entry as one compact JSON object with default-valued fields; an entry
// that cannot be encoded gets the encoding error on err instead.
void printLogLineJSON(std::ostream& out, std::ostream& err, const tavrik::v1::LogEntry& e);

using LinePrinter = std::function<void(const tavrik::v1::LogEntry&)>;
// printLogLineJSON or printLogLine on the given streams.
LinePrinter logLinePrinter(std::ostream& out, std::ostream& err, bool json);

// The lines printed so far, kept only for the 30 s before the newest one so
// the set stays small however long a follow runs. The cursor is the newest
// entry time seen, never earlier than the start.
class SeenLines {
 public:
  explicit SeenLines(const google::protobuf::Timestamp& start);
  // Records the entry: false when the same line was recorded before.
  bool add(const tavrik::v1::LogEntry& e);
  google::protobuf::Timestamp cursor() const;
  size_t size() const { return seen_.size(); }

 private:
  using Instant = std::pair<int64_t, int32_t>;  // seconds, nanos
  std::set<std::pair<Instant, std::string>> seen_;
  Instant cursor_;
};

// What to follow.
struct FollowTarget {
  std::string stationID;
  std::string sessionID;  // "" for the whole Station
  std::string signal;     // "" for every signal
  google::protobuf::Timestamp since;
};

// Follows WatchLogs until ctx is cancelled (then success). A stream that
// fails or ends is reopened at the newest time seen after a back-off of
// 1, 2, 4, 8, then 15 s, reset by every new line; InvalidArgument,
// NotFound, PermissionDenied, Unimplemented and Unauthenticated end the
// follow with "WatchLogs: <cause>". Waits go through clock.
[[nodiscard]] errs::Error followLogs(const callctx::Context& ctx,
                                     tavrik::v1::AdminService::StubInterface& stub, Clock& clock,
                                     const FollowTarget& target, const LinePrinter& print);

// followLogs on the run's cloud session under the signal context, after the
// notice "Following logs (Ctrl+C to stop)..." on standard error; every line
// is flushed as it comes. Fails before the notice when the session cannot open.
[[nodiscard]] errs::Error runLogFollow(Env& env, const FollowTarget& target,
                                       const LinePrinter& print);

}  // namespace tavrik
