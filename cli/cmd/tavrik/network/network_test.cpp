// The network group's verbs run in-process: DHCP renewal against the fake
// cloud and Station, and the checks network exec makes before it replaces
// the process. Entering a real namespace is tested on the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/network/netexec.h"
#include "cli/cmd/tavrik/peripheral/station_test_fixture.h"
#include "tavrik/appliance/v1/network.pb.h"
#include "testing/process.h"

namespace tavrik::periphtest {
namespace {

namespace ap = tavrik::appliance::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Full method path under which the fake Station registers the handler in serve and records the
// calls that callsTo reads back.
constexpr char kRenew[] = "/tavrik.appliance.v1.NetworkService/RenewDhcpLease";

class NetworkTest : public StationFixture {
 protected:
  // The fixture's root command gets only the network group.
  void addGroups(cmdline::Command& root) override { root.add(newNetworkCommand()); }

  // RenewDhcpLease answers reply, or fails with refusal.
  void serve(ap::RenewDhcpLeaseResponse reply, grpc::Status refusal = grpc::Status::OK) {
    // The reply and status are captured by value. The reply is copied into the response even when
    // refusal is not OK, which the failure cases use with an empty reply.
    station_.onUnary<ap::RenewDhcpLeaseRequest, ap::RenewDhcpLeaseResponse>(
        kRenew, [reply, refusal](const auto&, auto* resp, const auto&) {
          *resp = reply;
          return refusal;
        });
  }
};

// Empty strings leave fields at their defaults, and the text output reads them as absent. With no
// previous address the verb says "Leased", and with no subnet it prints the bare address.
ap::RenewDhcpLeaseResponse lease(const std::string& ip, const std::string& subnet,
                                 const std::string& previous) {
  ap::RenewDhcpLeaseResponse r;
  r.mutable_network()->set_interface_name("eth1");
  r.mutable_network()->set_ip_address(ip);
  r.mutable_network()->set_subnet(subnet);
  r.set_previous_ip_address(previous);
  return r;
}

// Every case expects no calls, so each bad flag is rejected before the interface is opened. A
// negative timeout is refused even with --station also given.
TEST_F(NetworkTest, RenewRefusesBadFlagsBeforeAnyCall) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--format", "yaml"}, "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {{"--timeout", "-1s", "--station", "lab-9"}, "tavrik: --timeout must not be negative\n"},
      {{"--timeout", "1200h"}, "tavrik: --timeout must be at most 1193h2m47.295s\n"},
      {{"--timeout", "10"},
       "tavrik: invalid argument \"10\" for \"--timeout\" flag: \"10\" is not a duration: 10 "
       "has no unit (use h, m, s, ms, us or ns, as in 1h30m)\n"},
  };
  for (const auto& c : cases) {
    Args args = {"network", "renew", "lan.eth1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.err);
    expectRun(args, {}, "", c.err, 1);
  }
  // Without the interface argument, the argument-count check fails first.
  expectRun({"network", "renew"}, {}, "", "tavrik: accepts 1 arg(s), received 0\n", 1);
}

// --keep-lease turns REBIND into RENEW. timeout_ms is sent only when --timeout is given, and the
// call's deadline grows with it: no flag gives 45s, 10s gives 25s and 1.5s gives about 16s.
TEST_F(NetworkTest, RenewActionTimeoutAndDeadline) {
  serve(lease("10.0.0.7", "", ""));
  struct Case {
    Args flags;
    std::string request;
    std::chrono::seconds deadline;
  } cases[] = {
      {{}, R"(handle { id: "h1" } action: DHCP_LEASE_ACTION_REBIND)", 45s},
      {{"--timeout", "10s"},
       R"(handle { id: "h2" } action: DHCP_LEASE_ACTION_REBIND timeout_ms: 10000)",
       25s},
      {{"--keep-lease", "--timeout", "1.5s"},
       R"(handle { id: "h3" } action: DHCP_LEASE_ACTION_RENEW timeout_ms: 1500)",
       16s},
  };
  for (const auto& c : cases) {
    Args args = {"network", "renew", "lan.eth1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(c.request);
    // The deadline is set some time between the two, however slow the run.
    const auto sent = std::chrono::system_clock::now();
    // Offset 14 of the request text is just past `handle { id: "`, so each Close must name the
    // handle its own Open produced: h1, h2, h3 across the loop.
    expectRun(args,
              {R"(Open location: "lan.eth1")", "RenewDhcpLease " + c.request,
               "Close handle { id: \"" + c.request.substr(14, 2) + "\" }"},
              "Leased 10.0.0.7 on eth1.\n", "", 0);
    const auto answered = std::chrono::system_clock::now();
    // Calls from earlier iterations stay recorded, so back() is the one from this run.
    auto calls = station_.callsTo(kRenew);
    ASSERT_FALSE(calls.empty());
    const auto deadline = calls.back().info.deadline;
    // For the 10s case, the deadline must be more than 23s after sent and at most 26s after
    // answered.
    EXPECT_GT(deadline - sent, c.deadline - 2s);
    EXPECT_LE(deadline - answered, c.deadline + 1s);
  }
}

// The first line is chosen by comparing the previous address with the new one: none gives
// "Leased", the same gives "Renewed …, unchanged", and a different one gives "replacing". Gateway
// and DNS lines appear only when set. An empty reply still succeeds with blank fields, and JSON
// prints every field, defaults included, in lowerCamelCase.
TEST_F(NetworkTest, RenewResults) {
  ap::RenewDhcpLeaseResponse full = lease("10.0.0.9", "10.0.0.9/24", "10.0.0.7");
  full.mutable_network()->set_gateway("10.0.0.1");
  full.mutable_network()->add_dns_servers("10.0.0.1");
  full.mutable_network()->add_dns_servers("1.1.1.1");
  struct Case {
    std::string name;
    ap::RenewDhcpLeaseResponse reply;
    Args flags;
    std::string out;
  } cases[] = {
      {"a first lease", lease("10.0.0.7", "", ""), {}, "Leased 10.0.0.7 on eth1.\n"},
      {"the same address again: the subnet is shown",
       lease("10.0.0.7", "10.0.0.7/24", "10.0.0.7"),
       {},
       "Renewed 10.0.0.7/24 on eth1, unchanged.\n"},
      {"a new address with its gateway and servers",
       full,
       {},
       "Leased 10.0.0.9/24 on eth1, replacing 10.0.0.7.\n"
       "Gateway  10.0.0.1\n"
       "DNS      10.0.0.1, 1.1.1.1\n"},
      {"no network record", ap::RenewDhcpLeaseResponse(), {}, "Leased  on .\n"},
      {"JSON with defaults",
       lease("10.0.0.7", "", ""),
       {"--format", "json"},
       "{\n"
       "  \"network\": {\n"
       "    \"interfaceName\": \"eth1\",\n"
       "    \"macAddress\": \"\",\n"
       "    \"linkUp\": false,\n"
       "    \"mode\": \"\",\n"
       "    \"ipAddress\": \"10.0.0.7\",\n"
       "    \"subnet\": \"\",\n"
       "    \"natMasqEnabled\": false,\n"
       "    \"leases\": [],\n"
       "    \"gateway\": \"\",\n"
       "    \"dnsServers\": [],\n"
       "    \"routeTable\": 0,\n"
       "    \"isBridge\": false,\n"
       "    \"bridgeMembers\": [],\n"
       "    \"networkNamespace\": \"\"\n"
       "  },\n"
       "  \"previousIpAddress\": \"\"\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is registered again before each run, so every case answers with its own reply.
    serve(c.reply);
    Args args = {"network", "renew", "lan.eth1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// The code name in the status message decides the wording more than the status code does.
// DHCP_RENEW_FAILED wins over DEADLINE_EXCEEDED, and FAILED_PRECONDITION without DHCP_NOT_CLIENT
// passes the Station's message through. The mode word is taken from "is in … mode", escaped, or
// replaced by "another mode" when absent.
TEST_F(NetworkTest, RenewFailures) {
  using grpc::StatusCode;
  const std::string notClient = "tavrik: cannot renew the DHCP lease: the interface is in ";
  struct Case {
    std::string name;
    grpc::Status refusal;
    std::string err;
  } cases[] = {
      {"no server answered in time",
       {StatusCode::DEADLINE_EXCEEDED, "no lease in 30s (ERROR_CODE_DHCP_TIMEOUT)"},
       "tavrik: no DHCP server gave the interface a lease in time: check that the unit is on "
       "and serving DHCP, or raise --timeout\n"},
      {"a static interface",
       {StatusCode::FAILED_PRECONDITION, "ERROR_CODE_DHCP_NOT_CLIENT: interface is in static mode"},
       notClient + "static mode, and only a dhcp-client interface takes a lease\n"},
      {"a mode the message does not name",
       {StatusCode::FAILED_PRECONDITION, "ERROR_CODE_DHCP_NOT_CLIENT"},
       notClient + "another mode, and only a dhcp-client interface takes a lease\n"},
      {"a mode word that would act on a terminal",
       {StatusCode::FAILED_PRECONDITION, "ERROR_CODE_DHCP_NOT_CLIENT interface is in \x1b[2J mode"},
       notClient + "\\x1b[2J mode, and only a dhcp-client interface takes a lease\n"},
      {"an older controller",
       {StatusCode::UNIMPLEMENTED, "unknown method RenewDhcpLease"},
       "tavrik: this Controller's version doesn't support renewing a DHCP lease; update it\n"},
      {"the Station's client failed, whatever the code",
       {StatusCode::DEADLINE_EXCEEDED, "dhclient exited 2 (ERROR_CODE_DHCP_RENEW_FAILED)"},
       "tavrik: the Station could not renew the DHCP lease: its Peripheral status has the "
       "reason\n"},
      {"not a client without the code name is the Station's message",
       {StatusCode::FAILED_PRECONDITION, "interface is in static mode"},
       "tavrik: interface is in static mode\n"},
      {"a deadline without the DHCP name is the fixed sentence",
       {StatusCode::DEADLINE_EXCEEDED, "deadline"},
       "tavrik: the request timed out — check your connection and try again\n"},
      {"an offline Station",
       {StatusCode::UNAVAILABLE, "appliance not connected"},
       "tavrik: cannot renew the DHCP lease — the station \"lab-3\" is offline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({}, c.refusal);
    auto r = run({"network", "renew", "lan.eth1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    // Every failure still closes the handle opened for the call.
    EXPECT_TRUE(station_.openHandles().empty());
  }
}

TEST_F(NetworkTest, RenewOnAnUnknownInterface) {
  // The Open fails, so the recorded calls stop there. NOT_FOUND becomes a hint naming the
  // fixture's station, lab-3.
  station_.failOpen(
      grpc::Status(grpc::StatusCode::NOT_FOUND, "ERROR_CODE_PERIPHERAL_NOT_FOUND: lan.eth9"));
  expectRun({"network", "renew", "lan.eth9"}, {R"(Open location: "lan.eth9")"}, "",
            "tavrik: no peripheral \"lan.eth9\" on lab-3: run 'tavrik peripheral list' to see its "
            "peripherals\n",
            1);
}

// ---- exec

TEST_F(NetworkTest, ExecCommandLines) {
  // Without --, a command's own flags are parsed as exec's, so "ping -c3" fails as an unknown
  // flag. A namespace name containing '/', or one that is ".." or empty, is rejected as not a
  // plain name before any lookup.
  const std::string sep =
      "tavrik: separate the command with --, as in: tavrik network exec dut-wifi -- ping -c3 "
      "192.168.100.1\n";
  const std::string hint =
      "'tavrik peripheral info --format json' shows an interface's networkNamespace\n";
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"dut-wifi"}, sep},
      {{"dut-wifi", "ping", "-c3"}, "tavrik: unknown shorthand flag: 'c' in -c3\n"},
      {{"dut-wifi", "--"}, "tavrik: no command given after --\n"},
      {{"dut-wifi", "lan", "--", "ping"}, "tavrik: exec takes one namespace before --, got 2\n"},
      {{"--", "ping"}, "tavrik: exec takes one namespace before --, got 0\n"},
      {{"../netns/x", "--", "true"},
       "tavrik: invalid network namespace \"../netns/x\": give its name alone; " + hint},
      {{"..", "--", "true"},
       "tavrik: invalid network namespace \"..\": give its name alone; " + hint},
      {{"", "--", "true"}, "tavrik: invalid network namespace \"\": give its name alone; " + hint},
      {{"tavrik-test-no-such-namespace", "--", "true"},
       "tavrik: no network namespace \"tavrik-test-no-such-namespace\" on this station; " + hint},
  };
  // Every case exits 1 with no calls to the Station; the last case reaches the lookup and finds no
  // such namespace.
  for (const auto& c : cases) {
    Args args = {"network", "exec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.err);
    expectRun(args, {}, "", c.err, 1);
  }
}

TEST(SplitExecArgs, TheCommandKeepsItsOwnFlags) {
  auto cmd = splitExecArgs({"dut-wifi", "iperf3", "-s", "-1", "--", "x"}, 1);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  EXPECT_EQ(cmd->ns, "dut-wifi");
  // Only the first word is the namespace. Everything after it, including the command's own "--"
  // and dashes, is kept as argv.
  EXPECT_EQ(cmd->argv, (std::vector<std::string>{"iperf3", "-s", "-1", "--", "x"}));
}

class ExecChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() + "/bin";
    fs::create_directory(bin_);
    netns_ = dir_.path() + "/netns";
    fs::create_directory(netns_);
    // probe is executable, locked has no execute bit and adir is a directory, which gives one
    // fixture file for each outcome of findProgram.
    executable(bin_ + "/probe", 0755);
    executable(bin_ + "/locked", 0644);
    fs::create_directory(bin_ + "/adir");
  }
  static void executable(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), mode);
  }
  // PATH lists the fixture's bin first and then a directory that does not exist, so a bare name
  // resolves only to files made here.
  std::vector<std::string> env() const { return {"HOME=/", "PATH=" + bin_ + ":/nonexistent"}; }

  testing_support::TempDir dir_;
  std::string bin_;
  std::string netns_;
};

// A name containing '/' is checked as a path with no PATH search. A missing file counts as not
// found, while a directory or a non-executable file counts as cannot run, and an empty name is not
// found.
TEST_F(ExecChecks, FindProgramAsAShellWould) {
  // Running as root, access() lets every file with any execute bit through.
  struct Case {
    std::string name;
    std::string want;  // a path, or the error
    int status = 0;
  } cases[] = {
      {"probe", bin_ + "/probe"},
      {bin_ + "/probe", bin_ + "/probe"},
      {"nope", "nope: command not found", kStatusNotFound},
      {"", ": command not found", kStatusNotFound},
      {bin_ + "/nope", bin_ + "/nope: No such file or directory", kStatusNotFound},
      {bin_ + "/adir", bin_ + "/adir: Is a directory", kStatusCannotRun},
      {"adir", "adir: Is a directory", kStatusCannotRun},
      {"locked", "locked: Permission denied", kStatusCannotRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    auto found = findProgram(c.name, env(), &status);
    if (c.status == 0) {
      ASSERT_TRUE(found.ok()) << found.error().text();
      EXPECT_EQ(*found, c.want);
    } else {
      // On failure the status out-parameter is set to the shell-style code the exec exit uses.
      ASSERT_FALSE(found.ok()) << *found;
      EXPECT_EQ(found.error().text(), c.want);
      EXPECT_EQ(status, c.status);
    }
  }
}

// Checks run in order: the namespace entry first (symbolic link, then directory, then existence),
// then the program lookup, and last the entering. So the "plain" cases only reach the program once
// the namespace file opens.
TEST_F(ExecChecks, TheNamespaceIsOpenedWithoutFollowingLinksBeforeAnythingRuns) {
  // Regular files stand in for namespaces: entering one fails, so nothing
  // here can replace the test process.
  std::ofstream(netns_ + "/plain") << "";
  fs::create_symlink(netns_ + "/plain", netns_ + "/link");
  // Even a link to the namespace directory itself is not followed, and the open reports Not a
  // directory.
  fs::create_symlink(netns_, dir_.path() + "/netns-link");
  struct Case {
    std::string dir;
    std::string ns;
    std::string program;
    std::string err;
    int status;
  } cases[] = {
      {netns_, "link", "probe",
       "network namespace \"link\" is a symbolic link; only the namespace itself is entered", 1},
      {dir_.path() + "/netns-link", "plain", "probe",
       "open " + dir_.path() + "/netns-link: Not a directory", 1},
      {netns_, "gone", "probe",
       "no network namespace \"gone\" on this station; 'tavrik peripheral info --format json' "
       "shows an interface's networkNamespace",
       1},
      {netns_, "plain", "nope", "nope: command not found", kStatusNotFound},
      {netns_, "plain", "locked", "locked: Permission denied", kStatusCannotRun},
      {netns_, "plain", "probe", "\"plain\" is not a network namespace", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + " " + c.program);
    int status = 0;
    // execInNamespace returns only when it cannot replace the process. Namespace failures set
    // status 1.
    errs::Error err = execInNamespace(c.dir, ExecCommand{c.ns, {c.program, "-x"}}, env(), &status);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace tavrik::periphtest
