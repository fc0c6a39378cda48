// The software verbs in-process against a fake software peripheral on the
// fake Station, reached through the fake cloud.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "testing/fake_serial.h"
#include "testing/station_bench.h"

namespace tavrik {
namespace {

using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Expected call strings as the fake Station logs them; onH1 formats a call on handle h1 with any
// fields after it.
constexpr char kBridge[] = "dut-bridge.software0";
const std::string kOpen = R"(Open location: "dut-bridge.software0")";
const std::string kClose = R"(Close handle { id: "h1" })";
std::string onH1(const std::string& call, const std::string& fields = "") {
  return call + R"( handle { id: "h1" })" + (fields.empty() ? "" : " " + fields);
}

class SoftwareTest : public ::testing::Test {
 protected:
  // Each run names the peripheral with -p and gives input as stdin.
  testkit::BenchRun run(Args args, const std::string& input = "") {
    args.insert(args.begin(), {"software", "-p", kBridge});
    bench_.cli().input = input;
    return bench_.run(testkit::addGroup<newSoftwareCommand>, args);
  }

  testkit::StationBench bench_;
  testkit::FakeSoftware software_{bench_.station};
};

TEST_F(SoftwareTest, ReadPrintsTheScriptsOutputAsItIs) {
  const std::string binary("temp=21.5\n\x00\xff", 12);
  struct Case {
    std::string name;
    testkit::SoftwareScripts scripts;
    std::string out;
    std::string err;
  } cases[] = {
      {"output, byte for byte", {.output = binary}, binary, ""},
      {"no output", {}, "", ""},
      {"a failing script: its output first, then the code",
       {.output = "partial", .readExit = 3},
       "partial",
       "tavrik: read script exited with code 3\n"},
      {"a negative code", {.readExit = -1}, "", "tavrik: read script exited with code -1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    software_.add(kBridge, c.scripts);
    auto r = run({"read"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Status 1 exactly when an error is printed.
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    // Every read, failing or not, opens the peripheral, reads once, and closes.
    EXPECT_EQ(r.calls, (Calls{kOpen, onH1("Read"), kClose}));
  }
}

TEST_F(SoftwareTest, WriteSendsDataOrStandardInput) {
  const std::string binary("\x00\x01\xfe\xff", 4);
  struct Case {
    std::string name;
    Args args;
    std::string input;
    std::string sent;  // the Write request's fields after the handle
    std::string err;
  } cases[] = {
      {"--data as it stands, not hex",
       {"write", "--data", "0xFF"},
       "",
       R"(data: "0xFF")",
       "wrote 4 bytes\n"},
      {"an empty --data: standard input is not read",
       {"write", "--data="},
       "ignored",
       "",
       "wrote 0 bytes\n"},
      {"standard input, binary",
       {"write"},
       binary,
       R"(data: "\000\001\376\377")",
       "wrote 4 bytes\n"},
      {"standard input at its end at once", {"write"}, "", "", "wrote 0 bytes\n"},
      {"arguments are ignored",
       {"write", "stray", "--data", "x"},
       "",
       R"(data: "x")",
       "wrote 1 bytes\n"},
  };
  // The peripheral is added once, so written data builds up across the cases.
  software_.add(kBridge, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, c.input);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.calls, (Calls{kOpen, onH1("Write", c.sent), kClose}));
  }
  // "0xFF" arrives as its four characters, and the empty --data and empty stdin cases add nothing.
  EXPECT_EQ(software_.written(kBridge), "0xFF" + binary + "x");
}

TEST_F(SoftwareTest, WriteFailures) {
  struct Case {
    std::string name;
    testkit::SoftwareScripts scripts;
    std::string err;
  } cases[] = {
      {"the script fails after taking everything",
       {.writeExit = 2},
       "wrote 5 bytes\ntavrik: write script exited with code 2\n"},
      {"the script took part of it",
       {.writeTakes = 3},
       "tavrik: the write script took only 3 of 5 bytes\n"},
      {"both: the exit code first",
       {.writeExit = 1, .writeTakes = 0},
       "tavrik: write script exited with code 1\n"},
  };
  // Each case sends 5 bytes ("hello"), so writeTakes = 3 is a partial take.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    software_.add(kBridge, c.scripts);
    auto r = run({"write", "--data", "hello"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.calls, (Calls{kOpen, onH1("Write", R"(data: "hello")"), kClose}));
  }
}

// A timeout that truncates to 0 ms leaves timeout_ms out of the logged request, as does 0.
TEST_F(SoftwareTest, TimeoutInWholeMilliseconds) {
  struct Case {
    std::string timeout;
    std::string sent;  // timeout_ms as the request carries it; "" for none
    std::string err;
  } cases[] = {
      {"10s", "timeout_ms: 10000", ""},
      {"1500us", "timeout_ms: 1", ""},
      {"500us", "", ""},
      {"0", "", ""},
      {"4294967295ms", "timeout_ms: 4294967295", ""},
      {"-1ms", "", "--timeout must not be negative (0 uses the peripheral's configured default)"},
      {"4294967296ms", "", "--timeout must be at most 1193h2m47.295s"},
      {"100000h", "", "--timeout must be at most 1193h2m47.295s"},
  };
  software_.add(kBridge, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    for (const char* verb : {"read", "write"}) {
      SCOPED_TRACE(verb);
      Args args = {verb, "--timeout", c.timeout};
      if (std::string(verb) == "write") args.insert(args.end(), {"--data", "x"});
      auto r = run(args);
      if (!c.err.empty()) {
        EXPECT_EQ(r.err, "tavrik: " + c.err + "\n");
        EXPECT_EQ(r.status, 1);
        // A refused timeout makes no call at all, not even Open.
        EXPECT_EQ(r.calls, Calls{});
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      std::string fields = std::string(verb) == "write" ? R"(data: "x")" : "";
      if (!c.sent.empty()) fields += (fields.empty() ? "" : " ") + c.sent;
      EXPECT_EQ(r.calls, (Calls{kOpen, onH1(std::string(verb) == "read" ? "Read" : "Write", fields),
                                kClose}));
    }
  }
}

TEST_F(SoftwareTest, StationFailures) {
  struct Case {
    std::string call;
    grpc::Status status;
    std::string err;
  } cases[] = {
      {"Read", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "script ran out of time"),
       "tavrik: the request timed out — check your connection and try again\n"
       "tavrik: debug: SoftwareService.Read: rpc error: code = DeadlineExceeded desc = script "
       "ran out of time\n"},
      {"Write", grpc::Status(grpc::StatusCode::NOT_FOUND, "appliance not connected"),
       "tavrik: cannot reach the station — it is offline\n"
       "tavrik: debug: SoftwareService.Write: rpc error: code = NotFound desc = appliance not "
       "connected\n"},
  };
  software_.add(kBridge, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The failure is set for this run only and reset right after, so the next case starts clean.
    software_.fail(c.call, c.status);
    auto r = run(c.call == "Read" ? Args{"read", "--debug"} : Args{"write", "--data=x", "--debug"});
    software_.fail(c.call, grpc::Status::OK);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    // Open, the failed call and Close: a failed call still closes its handle.
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls.back(), kClose);
  }
}

TEST_F(SoftwareTest, InputTooLargeForOneCallIsRefusedBeforeTheSession) {
  software_.add(kBridge, {});
  // (4 << 20) - 1023 is 4193281 bytes, one over the 4193280 limit, so it is refused with no call;
  // one byte fewer fits.
  auto r = run({"write"}, std::string((4 << 20) - 1023, 'a'));
  EXPECT_EQ(r.err,
            "tavrik: standard input holds more than one write carries: at most 4193280 bytes\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.calls, Calls{});

  auto fits = run({"write"}, std::string((4 << 20) - 1024, 'a'));
  EXPECT_EQ(fits.err, "wrote 4193280 bytes\n");
  EXPECT_EQ(fits.status, 0);
}

TEST_F(SoftwareTest, NoPeripheralNoCall) {
  // Without a peripheral name the run fails before any call.
  auto r = bench_.run(testkit::addGroup<newSoftwareCommand>, {"software", "read"});
  EXPECT_EQ(r.err,
            "tavrik: peripheral is required: name it after \"tavrik software\", as in: tavrik "
            "software <peripheral> read\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.calls, Calls{});
}

}  // namespace
}  // namespace tavrik
