// Where the records go: the collector's address as the endpoint gives it,
// whether it answers, and the export requests it receives.
#include "cli/cmd/tavrik/task/emit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "cli/cmd/tavrik/task/task_test_fixture.h"
#include "common/pkg/fd/fd.h"

namespace tavrik::tasktest {
namespace {

using namespace std::chrono_literals;

TEST(CollectorURL, ReadsTheEndpointAsWritten) {
  struct Case {
    std::string text;
    bool parses;
    std::string scheme, hostPort, host, port, path;
  } cases[] = {
      {"http://127.0.0.1:4318", true, "http", "127.0.0.1:4318", "127.0.0.1", "4318", ""},
      {"HTTPS://collector/otel/?q=1#f", true, "https", "collector", "collector", "", "/otel/"},
      {"http://[::1]:4318/v1/logs", true, "http", "[::1]:4318", "::1", "4318", "/v1/logs"},
      {"http://[fe80::1%25eth0]:4318", true, "http", "[fe80::1%25eth0]:4318", "fe80::1%eth0",
       "4318", ""},
      {"http://user:secret@10.0.0.2:4318", true, "http", "10.0.0.2:4318", "10.0.0.2", "4318", ""},
      {"http://collector:", true, "http", "collector:", "collector", "", ""},
      // Host and port without a scheme: no URL with a host.
      {"localhost:4318", true, "localhost", "", "", "", ""},
      {"127.0.0.1:4318", false},
      {"http://collector:43a8", false},
      {"http://[::1", false},
      {"http://[::1]4318/", false},
      {"http://[::1]:/", true, "http", "[::1]:", "::1", "", "/"},
      {"://x", false},
      {"http://host\n:4318", false},
      {"", true, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseCollectorURL(c.text);
    ASSERT_EQ(u.has_value(), c.parses);
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->hostPort, c.hostPort);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
}

TEST(CollectorReachable, OnlyAListeningHostAtAParsedAddress) {
  testkit::FakeCollector collector;
  testkit::RefusingPort refusing;
  const std::string hostPort = "127.0.0.1:" + std::to_string(collector.port());
  struct Case {
    std::string endpoint;
    bool reachable;
  } cases[] = {
      {collector.endpoint(), true},
      {collector.endpoint() + "/v1/logs/", true},
      {"https://" + hostPort, true},  // any scheme: only the TCP connection counts
      {"http://localhost:" + std::to_string(collector.port()), true},
      {refusing.endpoint(), false},
      {hostPort, false},  // no scheme: not a URL with a host
      {"localhost:" + std::to_string(collector.port()), false},
      {"http://127.0.0.1:99999", false},
      {"http://:4318", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(collectorReachable(c.endpoint), c.reachable);
  }
}

// A listener on a port of four digits or fewer, so that a leading zero
// still leaves five digits; none when every such port is taken.
struct ShortPortListener {
  ShortPortListener() {
    for (int p = 4000; p < 10000 && port == 0; ++p) {
      fd::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(s.get(), 4) == 0) {
        port = p;
        fd = std::move(s);
      }
    }
  }
  fd::Fd fd;
  int port = 0;
};

// Another reader of the endpoint (the exporter's URL parser) could take
// "04318" as 4318 or refuse it: the collector is asked only at a port
// written one way.
TEST(CollectorReachable, APortWrittenOtherwiseIsNoPort) {
  ShortPortListener listener;
  if (listener.port == 0) GTEST_SKIP() << "no free port below 10000";
  const std::string port = std::to_string(listener.port);
  EXPECT_TRUE(collectorReachable("http://127.0.0.1:" + port));
  for (const std::string& other : {"0" + port, std::string("0")}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(collectorReachable("http://127.0.0.1:" + other));
  }
}

TEST(CollectorReachable, AHostThatDoesNotAnswerIsGivenUpOnTime) {
  testkit::SilentPort silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(collectorReachable(silent.endpoint(), 150ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 140ms);
  // Far below the system's own connect time-out, which is minutes.
  EXPECT_LT(took, 30s);
}

TEST(NormalizeOTLPBase, OneBaseWithOrWithoutTheLogsPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://c:4318", "http://c:4318"},
      {"http://c:4318/", "http://c:4318"},
      {"http://c:4318/v1/logs", "http://c:4318"},
      {"http://c:4318/v1/logs/", "http://c:4318"},
      {"http://c:4318/otel//v1/logs//", "http://c:4318/otel"},
      {"http://c:4318/v1/logs/v1/logs", "http://c:4318/v1/logs"},
      {"http://c:4318/v1/log", "http://c:4318/v1/log"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeOTLPBase(in), want) << in;
}

TEST(JsonFields, KeysInOrderWithEscapes) {
  EXPECT_EQ(jsonFields({{"volts", "4.2"}}), R"({ "volts": "4.2" })");
  EXPECT_EQ(jsonFields({{"b", "x\"y\\z"}, {"a", "line\nbreak"}, {"c", ""}}),
            R"({ "a": "line\nbreak", "b": "x\"y\\z", "c": "" })");
}

TEST(TaskRecord, FixedAttributesThenTheRecordsOwn) {
  taskEvent e;
  e.name = "tavrik.task.message";
  e.level = "warn";
  e.body = "b";
  e.taskID = "t1";
  e.attrs = {{"z", "1"}, {"a", ""}, {"m", "2"}};
  e.pairs = {{"k", ""}};
  const auto r = taskRecord(e, "", std::chrono::system_clock::time_point(1s));
  EXPECT_EQ(r.severityNumber, 13);
  EXPECT_EQ(r.severityText, "WARN");
  EXPECT_EQ(r.timeUnixNano, 1000000000u);
  EXPECT_EQ(r.attributes,
            (otlp::Attributes{{"tavrik.user.id", "0de1f857-d141-566d-93ce-f07e8bb30720"},
                              {"tavrik.task.id", "t1"},
                              {"m", "2"},
                              {"z", "1"},
                              {"tavrik.task.data.k", ""}}));
}

using EmitTest = TaskTest;

TEST_F(EmitTest, ExportRequestsNameTheServiceAndScope) {
  cli_.vars().set("OTEL_RESOURCE_ATTRIBUTES",
                  "deployment.environment=lab%203, service.name=other,broken,host.name=st-1");
  // A base path, the logs path and slashes, and https: the same plain
  // request to the collector.
  cli_.vars().set("TAVRIK_OTLP_ENDPOINT",
                  "https://127.0.0.1:" + std::to_string(collector_.port()) + "/otel/v1/logs/");
  ok({"task", "start", "x"});
  ASSERT_EQ(collector_.requests(), 1u);
  const CollectedRecord r = sent().at(0);
  EXPECT_EQ(r.path, "/otel/v1/logs");
  EXPECT_EQ(r.contentType, "application/x-protobuf");
  EXPECT_EQ(r.scope, "tavrikd/task");
  EXPECT_EQ(r.resource, (testkit::KeyValues{{"deployment.environment", "lab 3"},
                                            {"host.name", "st-1"},
                                            {"service.name", "tavrikd"}}));
}

}  // namespace
}  // namespace tavrik::tasktest
