/*
 * Registers GetLogs and WatchLogs handlers on a ScriptedGrpcServer that share one State through a
 * shared_ptr, so a handler that outlives the FakeLogs still has its state. add keeps the entries
 * sorted by timestamp. GetLogs filters by station and time window and pages with an offset token,
 * while WatchLogs plays one scripted stream per call and holds later calls open. The setters take
 * the same mutex as the handlers.
 */
#include "testing/fake_logs.h"

#include <absl/strings/str_split.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace testkit {

namespace v1 = tavrik::v1;
using google::protobuf::Timestamp;
using google::protobuf::util::TimeUtil;

namespace {

constexpr char kGetLogs[] = "/tavrik.v1.AdminService/GetLogs";
constexpr char kWatchLogs[] = "/tavrik.v1.AdminService/WatchLogs";
constexpr char kPagePrefix[] = "page:";

// Orders timestamps by seconds, then by nanos.
bool before(const Timestamp& a, const Timestamp& b) {
  return std::pair(a.seconds(), a.nanos()) < std::pair(b.seconds(), b.nanos());
}

}  // namespace

struct FakeLogs::State {
  std::mutex mu;
  std::vector<std::pair<std::string, v1::LogEntry>> entries;
  int pageSize = 200;
  std::function<grpc::Status(const v1::GetLogsRequest&)> refuse;
  std::vector<LogStream> streams;
  std::function<void()> atLast;
  // Counts WatchLogs calls since the last setStreams and indexes into streams.
  size_t watchCalls = 0;
};

FakeLogs::FakeLogs(ScriptedGrpcServer& cloud) : state_(std::make_shared<State>()) {
  cloud.onUnary<v1::GetLogsRequest, v1::GetLogsResponse>(
      kGetLogs,
      [state = state_](const v1::GetLogsRequest& req, v1::GetLogsResponse* resp, const CallInfo&) {
        std::lock_guard<std::mutex> lock(state->mu);
        // refuse runs under the lock, and an OK status lets the request go on.
        if (state->refuse) {
          grpc::Status st = state->refuse(req);
          if (!st.ok()) return st;
        }
        // A next token carries the time the walk began at and the offset.
        Timestamp from = req.start();
        size_t offset = 0;
        const std::string& after = req.after();
        // A token such as "page:100:0:200" resumes at second 100, nanos 0, skipping the first 200
        // matches. This replaces start.
        if (after.rfind(kPagePrefix, 0) == 0) {
          auto parts = absl::StrSplit(after.substr(sizeof kPagePrefix - 1), ':');
          std::vector<std::string> fields(parts.begin(), parts.end());
          from.set_seconds(std::stoll(fields.at(0)));
          from.set_nanos(std::stoi(fields.at(1)));
          offset = std::stoul(fields.at(2));
        } else if (!after.empty()) {
          Timestamp t;
          if (!TimeUtil::FromString(after, &t)) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad cursor " + after);
          }
          if (before(from, t)) from = t;
        }
        std::vector<const v1::LogEntry*> found;
        // Matches come out in stored time order, and end is exclusive.
        for (const auto& [station, e] : state->entries) {
          if (station != req.station_id() || before(e.timestamp(), from)) continue;
          if (req.has_end() && !before(e.timestamp(), req.end())) continue;
          found.push_back(&e);
        }
        // The page size is the store's pageSize, lowered to the request's page_size when that is
        // positive and smaller.
        int size = state->pageSize;
        if (req.page_size() > 0) size = std::min(size, req.page_size());
        // With 450 matches, size 200 and offset 200, the page holds matches 200..399 and the
        // token's offset is 400. At offset 400, to is 450, so no next is set.
        const size_t to = std::min(found.size(), offset + static_cast<size_t>(size));
        for (size_t i = offset; i < to; ++i) *resp->add_entries() = *found[i];
        if (to < found.size()) {
          resp->set_next(kPagePrefix + std::to_string(from.seconds()) + ":" +
                         std::to_string(from.nanos()) + ":" + std::to_string(to));
        }
        return grpc::Status::OK;
      });
  cloud.onServerStream<v1::WatchLogsRequest, v1::LogEntry>(
      kWatchLogs, [state = state_](const v1::WatchLogsRequest&, Writer<v1::LogEntry>& w) {
        LogStream play;
        bool held = false;
        std::function<void()> atLast;
        {
          std::lock_guard<std::mutex> lock(state->mu);
          // The scripted stream is picked under the lock and played after it is released.
          const size_t i = state->watchCalls++;
          held = i >= state->streams.size();
          if (held) {
            atLast = state->atLast;
          } else {
            play = state->streams[i];
          }
        }
        // For calls past the script, atLast runs outside the lock. The handler then waits through
        // w.sleepFor for 30 seconds and answers UNAVAILABLE.
        if (held) {
          if (atLast) atLast();
          w.sleepFor(std::chrono::seconds(30));
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the fake held the stream open");
        }
        // Writes the scripted entries in order, then ends with the scripted status.
        for (const auto& e : play.entries) w.write(e);
        return play.end;
      });
}

FakeLogs::~FakeLogs() = default;

void FakeLogs::add(const std::string& stationID, const v1::LogEntry& e) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& entries = state_->entries;
  // upper_bound places a new entry after any with the same timestamp, so entries at the same time
  // keep their insertion order.
  auto pos = std::upper_bound(
      entries.begin(), entries.end(), e.timestamp(),
      [](const Timestamp& t, const auto& item) { return before(t, item.second.timestamp()); });
  entries.insert(pos, {stationID, e});
}

void FakeLogs::setPageSize(int n) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->pageSize = n;
}

void FakeLogs::setRefusal(std::function<grpc::Status(const v1::GetLogsRequest&)> refuse) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->refuse = std::move(refuse);
}

void FakeLogs::setStreams(std::vector<LogStream> streams, std::function<void()> atLast) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->streams = std::move(streams);
  state_->atLast = std::move(atLast);
  // Resetting the count makes the next WatchLogs call play streams[0].
  state_->watchCalls = 0;
}

}  // namespace testkit
