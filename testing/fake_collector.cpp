/*
 * Runs an OTLP/HTTP log collector on a background cpp-httplib thread, decoding each POST body with
 * protobuf's UnknownFieldSet through the ExportLogsServiceRequest nesting and appending the
 * records under a mutex. Decoding needs no generated OTLP code: fields are picked by number and
 * wire type. RefusingPort and SilentPort make failing endpoints from raw loopback sockets: one
 * bound but not listening, one listening with a full backlog.
 */
#include "testing/fake_collector.h"

#include <arpa/inet.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "testing/eventually.h"
#include "testing/loopback_tcp.h"

namespace testkit {

namespace {

using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// The fields of one message, for fields of the kinds OTLP logs use.
struct Fields {
  // Parsing as unknown fields keeps every field by number and wire type, with no schema needed.
  UnknownFieldSet set;
  bool parse(const std::string& bytes) { return set.ParseFromString(bytes); }

  template <class F>
  void each(int number, F f) const {
    // Calls f for every occurrence of the number in wire order, which is how repeated fields are
    // read.
    for (int i = 0; i < set.field_count(); ++i) {
      if (set.field(i).number() == number) f(set.field(i));
    }
  }
  // The last occurrence of the right wire type wins; an absent field or one of another type gives
  // "" (or 0 below).
  std::string bytes(int number) const {
    std::string out;
    each(number, [&](const UnknownField& u) {
      if (u.type() == UnknownField::TYPE_LENGTH_DELIMITED) out = u.length_delimited();
    });
    return out;
  }
  uint64_t fixed64(int number) const {
    uint64_t out = 0;
    each(number, [&](const UnknownField& u) {
      if (u.type() == UnknownField::TYPE_FIXED64) out = u.fixed64();
    });
    return out;
  }
  uint64_t varint(int number) const {
    uint64_t out = 0;
    each(number, [&](const UnknownField& u) {
      if (u.type() == UnknownField::TYPE_VARINT) out = u.varint();
    });
    return out;
  }
};

// AnyValue's string_value (1); a value of another kind fails the test.
std::string anyString(const std::string& bytes) {
  Fields f;
  if (!f.parse(bytes)) ADD_FAILURE() << "fake collector: an AnyValue does not parse";
  bool found = false;
  // Presence is checked apart from the value, since an empty string_value and a missing one both
  // read as "".
  f.each(1, [&](const UnknownField&) { found = true; });
  if (!found) ADD_FAILURE() << "fake collector: an AnyValue is not a string";
  return f.bytes(1);
}

// Repeated KeyValue (key 1, value 2) at field number of msg.
KeyValues keyValues(const Fields& msg, int number) {
  KeyValues out;
  msg.each(number, [&](const UnknownField& u) {
    Fields kv;
    if (!kv.parse(u.length_delimited()))
      ADD_FAILURE() << "fake collector: a KeyValue does not parse";
    // Pairs are kept in wire order, duplicates included; a value that is not a string fails the
    // test through anyString.
    out.emplace_back(kv.bytes(1), anyString(kv.bytes(2)));
  });
  return out;
}

// ExportLogsServiceRequest > ResourceLogs > ScopeLogs > LogRecord.
std::vector<CollectedRecord> decode(const std::string& body, const std::string& path,
                                    const std::string& contentType) {
  std::vector<CollectedRecord> out;
  Fields request;
  // Only a top-level parse failure ends decoding; a nested message that fails to parse just reads
  // as empty fields.
  if (!request.parse(body)) {
    ADD_FAILURE() << "fake collector: an export request does not parse";
    return out;
  }
  // Field 1 of the request is ResourceLogs; in it, field 1 is the Resource (attributes at 1) and
  // field 2 each ScopeLogs.
  request.each(1, [&](const UnknownField& rl) {
    Fields resourceLogs;
    resourceLogs.parse(rl.length_delimited());
    Fields resource;
    resource.parse(resourceLogs.bytes(1));
    const KeyValues resourceAttrs = keyValues(resource, 1);
    resourceLogs.each(2, [&](const UnknownField& sl) {
      Fields scopeLogs;
      scopeLogs.parse(sl.length_delimited());
      Fields scope;
      scope.parse(scopeLogs.bytes(1));
      // In ScopeLogs, field 1 is the scope (its name at 1) and field 2 each LogRecord; every
      // record copies its request's path, content type, resource and scope.
      scopeLogs.each(2, [&](const UnknownField& lr) {
        Fields record;
        record.parse(lr.length_delimited());
        CollectedRecord r;
        r.path = path;
        r.contentType = contentType;
        r.resource = resourceAttrs;
        r.scope = scope.bytes(1);
        // Timestamps are fixed64 on the wire and severity a varint, so each is read with its
        // matching accessor.
        r.timeUnixNano = record.fixed64(1);
        r.severityNumber = static_cast<int>(record.varint(2));
        r.severityText = record.bytes(3);
        // A record without a body reads as empty bytes, which hold no field 1, so anyString fails
        // the test.
        r.body = anyString(record.bytes(5));
        r.attributes = keyValues(record, 6);
        r.observedTimeUnixNano = record.fixed64(11);
        r.eventName = record.bytes(12);
        out.push_back(std::move(r));
      });
    });
  });
  return out;
}

int boundLoopbackSocket(int* port) {
  // Binding port 0 lets the system pick a free port, which getsockname then reads back; on failure
  // -1 is returned and *port is left alone.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::string CollectedRecord::attr(const std::string& key) const {
  // The last pair with the key wins, as in attrs().
  std::string out;
  for (const auto& [k, v] : attributes) {
    if (k == key) out = v;
  }
  return out;
}

bool CollectedRecord::has(const std::string& key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return true;
  }
  return false;
}

std::map<std::string, std::string> CollectedRecord::attrs() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : attributes) out[k] = v;
  return out;
}

struct FakeCollector::Impl {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  // mu guards status, requests and records; port is set before the server thread starts and not
  // changed after.
  mutable std::mutex mu;
  int status = 200;
  size_t requests = 0;
  std::vector<CollectedRecord> records;
};

FakeCollector::FakeCollector() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // ".*" takes a POST to any path; the body is decoded before locking, and status is read under
  // the lock, so respondWith affects only later requests.
  impl->http.Post(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    auto got = decode(req.body, req.path, req.get_header_value("Content-Type"));
    std::lock_guard<std::mutex> l(impl->mu);
    ++impl->requests;
    for (auto& r : got) impl->records.push_back(std::move(r));
    res.status = impl->status;
    res.set_content("", "application/x-protobuf");
  });
  // The collector is useless without a port, so the process aborts instead of letting later calls
  // use port 0.
  impl->port = impl->http.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    ADD_FAILURE() << "fake collector: cannot bind a loopback port";
    std::abort();
  }
  // listen_after_bind blocks on this thread until stop; the constructor then waits for is_running
  // so a client started right after construction finds the server accepting.
  impl->thread = std::thread([impl] { impl->http.listen_after_bind(); });
  while (!impl->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCollector::~FakeCollector() {
  // stop makes listen_after_bind return, which the join needs.
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeCollector::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeCollector::port() const { return impl_->port; }

void FakeCollector::respondWith(int status) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->status = status;
}

std::vector<CollectedRecord> FakeCollector::records() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->records;
}

size_t FakeCollector::requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

RefusingPort::RefusingPort() {
  // The socket is bound but never listens, so it holds the port while connections to it are
  // refused.
  fd_ = boundLoopbackSocket(&port_);
  if (fd_ < 0) {
    ADD_FAILURE() << "refusing port: cannot bind a loopback port";
    std::abort();
  }
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

SilentPort::SilentPort() {
  listener_ = boundLoopbackSocket(&port_);
  // A backlog of 0 lets a single unaccepted connection fill the queue.
  if (listener_ < 0 || ::listen(listener_, 0) != 0) {
    ADD_FAILURE() << "silent port: cannot listen on a loopback port";
    std::abort();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // One connection that nobody accepts fills a queue of length 0; from then
  // on the system drops every new connection's SYN.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // fillers_ keeps the descriptor for the destructor to close.
  fillers_.push_back(fd);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "silent port: cannot connect to it";
    return;
  }
  // The queue counts as full only once the system shows the connection waiting to be accepted, so
  // the constructor polls for it.
  if (!eventually([&] { return waitingToBeAccepted(port_) > 0; })) {
    ADD_FAILURE() << "silent port: the connection never waited to be accepted";
  }
}

SilentPort::~SilentPort() {
  // Closing the fillers and the listener frees the port.
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::string SilentPort::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace testkit
