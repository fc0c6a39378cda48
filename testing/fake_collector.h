// A loopback OpenTelemetry log collector speaking OTLP/HTTP with protobuf
// bodies, as a Station's daemon does: it records every export request and
// the log records it carries, decoded from the wire without generated code.
//
//   testkit::FakeCollector collector;
//   setenv("TAVRIK_OTLP_ENDPOINT", collector.endpoint().c_str(), 1);
//   ... a task verb sends its records ...
//   auto records = collector.records();
//   EXPECT_EQ(records[0].eventName, "tavrik.task.start");
//   EXPECT_EQ(records[0].attr("tavrik.task.name"), "Flash");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// One log record as the collector received it.
struct CollectedRecord {
  // Of the request that carried it.
  std::string path;
  std::string contentType;
  KeyValues resource;
  std::string scope;
  // Of the record.
  uint64_t timeUnixNano = 0;
  uint64_t observedTimeUnixNano = 0;
  int severityNumber = 0;
  std::string severityText;
  std::string body;
  std::string eventName;
  KeyValues attributes;  // in the order sent

  // The attribute's value, or "" when absent.
  std::string attr(const std::string& key) const;
  bool has(const std::string& key) const;
  // The attributes as a map (a repeated key keeps its last value).
  std::map<std::string, std::string> attrs() const;
};

class FakeCollector {
 public:
  // Listens on 127.0.0.1 at a free port at once.
  FakeCollector();
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  // "http://127.0.0.1:<port>".
  std::string endpoint() const;
  int port() const;

  // Answers every later request with this HTTP status (200 restores); the
  // requests are recorded all the same.
  void respondWith(int status);

  // Every record received, in order of arrival.
  std::vector<CollectedRecord> records() const;
  // How many export requests arrived.
  size_t requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP port on 127.0.0.1 that is bound but never listens, so connections
// to it are refused for as long as this lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string endpoint() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 whose backlog is full: a new connection gets no
// answer, as from a host that drops packets.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string endpoint() const;

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

}  // namespace testkit
