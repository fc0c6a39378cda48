// The cloud's log calls on a fake cloud: GetLogs pages through stored
// entries, WatchLogs plays one scripted stream per call.
//
//   testkit::FakeLogs logs(cloud);
//   logs.add("st-1", entry);
//   logs.setStreams({{{a, b}, unavailable}, {{b, c}}}, [&] { cli.interrupt(); });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/grpcscript.h"

namespace testkit {

// One WatchLogs call: the entries it sends, then how it ends.
struct LogStream {
  std::vector<tavrik::v1::LogEntry> entries;
  grpc::Status end = grpc::Status::OK;
};

class FakeLogs {
 public:
  // Scripts GetLogs and WatchLogs of the AdminService on cloud.
  explicit FakeLogs(ScriptedGrpcServer& cloud);
  ~FakeLogs();
  FakeLogs(const FakeLogs&) = delete;
  FakeLogs& operator=(const FakeLogs&) = delete;

  // Stores an entry of a Station; entries are kept in time order. Safe to
  // call while a client polls (from FakeClock::onSleep, say).
  void add(const std::string& stationID, const tavrik::v1::LogEntry& e);
  // The most entries a GetLogs page holds (the request's page_size when
  // that is smaller). 200 at first.
  void setPageSize(int n);
  // A GetLogs request the function answers with a status other than OK
  // fails with it.
  void setRefusal(std::function<grpc::Status(const tavrik::v1::GetLogsRequest&)> refuse);

  // GetLogs answers with the Station's entries from start up to, not
  // including, end (no end: no bound). after is "" for the first page, a
  // next token of an earlier answer, or an RFC 3339 time: the entries at or
  // after it, as a cloud whose time cursor is inclusive. next is "" on the
  // last page.

  // Call i of WatchLogs plays streams[i]; every later call runs atLast and
  // then stays open until the client cancels it (atLast may interrupt the
  // run under test, as Ctrl+C would while the stream is open).
  void setStreams(std::vector<LogStream> streams, std::function<void()> atLast);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testkit
