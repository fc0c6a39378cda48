// The shell group in-process against the fake cloud relaying to a fake
// Station's shells: listing, picking, closing, pipe mode over real pipes
// and the console on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/fake_shell.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/input_pipe.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
namespace v1 = tavrik::v1;
using namespace std::chrono_literals;
using testkit::FakeShell;
using Args = std::vector<std::string>;

constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";
constexpr char kListUsers[] = "/tavrik.v1.AdminService/ListUsers";
constexpr char kStationID[] = "st-1";

// The stderr line that ends every detach; the console and a joined pipe both end with it.
const std::string kDetached =
    "Detached. The shell keeps running: 'tavrik shell join' returns to it, 'tavrik shell close' "
    "ends it.\n";

// Space-joins arguments for SCOPED_TRACE labels; the first word gets no leading space.
std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

using testkit::InputPipe;

class ShellTest : public testkit::TimeZoneTest {
 protected:
  // Pins the zone to UTC so rendered times do not depend on the host's zone.
  void SetUp() override {
    zone("UTC");
    testkit::relayStation(cloud_, station_, kStationID);
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        kListAppliances, [](const auto&, auto* resp, const auto&) {
          v1::Controller* c = resp->add_controllers();
          c->set_controller_id(kStationID);
          c->set_name("lab-01");
          return grpc::Status::OK;
        });
    // Three users: u-1 with given and family names, u-3 with only a username holding escape bytes,
    // u-4 with no name at all, so the naming and escaping of openers are both exercised.
    cloud_.onUnary<v1::ListUsersRequest, v1::ListUsersResponse>(
        kListUsers, [](const auto&, auto* resp, const auto&) {
          v1::User* ana = resp->add_users();
          ana->set_user_id("u-1");
          ana->set_given_name("Ana");
          ana->set_family_name("Pérez");
          v1::User* bo = resp->add_users();
          bo->set_user_id("u-3");
          bo->set_username("bo\x1b[2J");
          resp->add_users()->set_user_id("u-4");  // no name at all
          return grpc::Status::OK;
        });
    // A fresh CliEnv pointed at the fake cloud; tests that need a clean run emplace it again.
    cli_.emplace();
    cli_->useCloud(cloud_);
  }

  // Runs the arguments through the shell group alone, added by addGroup.
  testkit::CliResult run(const Args& args) { return cli_->run(testkit::addGroup<newShellCommand>, args); }

  // args with --station lab-01, before a "--".
  testkit::CliResult runOn(Args args) {
    // std::find returns end() when there is no "--", so the flag then goes last;
    // {"shell","--","sh"} becomes {"shell","--station","lab-01","--","sh"}, keeping the flag out
    // of the shell's command.
    args.insert(std::find(args.begin(), args.end(), "--"), {"--station", "lab-01"});
    return run(args);
  }

  // A shell opened seconds before the run's clock says now.
  ap::ShellSessionSummary shellOpened(int64_t secondsAgo, const std::string& image,
                                      const std::string& user) {
    // The digest is "sha256:" plus the image, so each summary's digest is distinct and easy to
    // spot in JSON output.
    ap::ShellSessionSummary s;
    s.set_image(image);
    s.set_image_digest("sha256:" + image);
    s.set_opened_by_user_id(user);
    // Opened secondsAgo before cli_'s clock in whole seconds, so an age such as 61*60 renders the
    // same "1h1m" on every run.
    s.mutable_opened_at()->set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(cli_->clock().now().time_since_epoch())
            .count() -
        secondsAgo);
    s.set_state(ap::SHELL_SESSION_STATE_RUNNING);
    return s;
  }

  // Runs args on a thread of its own while the test plays the Station.
  class Background {
   public:
    // result_ is declared before thread_, so it is constructed before the thread starts writing
    // it; args is captured by value because the caller's vector may be gone by then. wait() must
    // be called before destruction, since destroying a joinable std::thread terminates the
    // program.
    Background(ShellTest& t, Args args) : thread_([&t, this, args] { result_ = t.runOn(args); }) {}
    testkit::CliResult wait() {
      // The join orders the thread's write of result_ before this read.
      thread_.join();
      return result_;
    }

   private:
    testkit::CliResult result_;
    std::thread thread_;
  };

  testkit::FakeCloud cloud_;
  testkit::FakeStation station_;
  std::optional<testkit::CliEnv> cli_;
};

// ---- refused before or by the Station

TEST_F(ShellTest, OneLineForEveryMistake) {
  // Two shells open, so 1 and 2 are the valid numbers.
  FakeShell shells(station_);
  shells.add(shellOpened(60, "ubuntu:26.04", "u-1"));
  shells.add(shellOpened(30, "alpine:3.20", "u-1"));
  const std::string notANumber =
      " is not a shell number — 'tavrik shell list' numbers them 1 to 2\n";
  struct Case {
    Args args;
    std::string err;
  };
  // 3 past the end and 0 below 1 get the same message as a non-number; with two open, a missing
  // number is refused rather than guessed; the argument count and unknown subcommand lines come
  // from the command parser.
  const Case cases[] = {
      {{"shell", "join", "3"}, "tavrik: \"3\"" + notANumber},
      {{"shell", "join", "0"}, "tavrik: \"0\"" + notANumber},
      {{"shell", "close", "two"}, "tavrik: \"two\"" + notANumber},
      {{"shell", "close"},
       "tavrik: 2 shells are open on station \"lab-01\" — give the number of the one to close, "
       "from 'tavrik shell list'\n"},
      {{"shell", "join"},
       "tavrik: 2 shells are open on station \"lab-01\" — give the number of the one to join, "
       "from 'tavrik shell list'\n"},
      {{"shell", "join", "1", "2"}, "tavrik: accepts at most 1 arg(s), received 2\n"},
      {{"shell", "list", "extra"}, "tavrik: unknown command \"extra\" for \"tavrik shell list\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = runOn(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // No mistake gets as far as attaching to or closing a shell.
  EXPECT_EQ(shells.watches(), 0);
  EXPECT_TRUE(shells.closed().empty());
}

TEST_F(ShellTest, NoShellOpenWhateverTheNumber) {
  // With no shell added, a missing number, 2 and 1 all meet the empty list and get the same hint.
  FakeShell shells(station_);
  for (const Args& args :
       {Args{"shell", "join"}, Args{"shell", "join", "2"}, Args{"shell", "close", "1"}}) {
    SCOPED_TRACE(joined(args));
    auto r = runOn(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tavrik: no shells are open on station \"lab-01\" — run 'tavrik shell' to open "
              "one\n");
  }
}

TEST_F(ShellTest, InsideARunbookNothingIsCalled) {
  // A TAVRIK_ENDPOINT value marks a run inside a runbook; all four subcommands must refuse before
  // calling either the cloud or the Station.
  cli_->vars().set("TAVRIK_ENDPOINT", station_.address());
  for (const Args& args :
       {Args{"shell"}, Args{"shell", "list"}, Args{"shell", "join", "1"}, Args{"shell", "close"}}) {
    SCOPED_TRACE(joined(args));
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tavrik: container shells are opened through TAVRIK Cloud, not from inside a "
              "runbook\n");
  }
  EXPECT_TRUE(cloud_.calls().empty());
  EXPECT_TRUE(station_.calls().empty());
}

TEST_F(ShellTest, AStationWithoutShellsSaysSoForEachOperation) {
  const std::string tail =
      " — container shells are not available on station \"lab-01\": your organization does not "
      "have them, or the station's Controller needs an update\n";
  struct Case {
    Args args;
    const char* failing;  // the one call that fails; none: the Station has no ShellService
    std::string operation;
  };
  const Case cases[] = {
      {{"shell"}, nullptr, "open a shell"},
      {{"shell", "list"}, nullptr, "list shells"},
      {{"shell", "join"}, nullptr, "list shells"},
      {{"shell", "close", "1"}, nullptr, "list shells"},
      {{"shell", "join"}, FakeShell::kWatchSession, "attach to the shell"},
      {{"shell", "close"}, FakeShell::kCloseSession, "close the shell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args) + " " + (c.failing ? c.failing : ""));
    testkit::FakeStation bare;
    std::optional<FakeShell> shells;
    // With no failing call the cloud relays to bare, which has no shell service, so the first call
    // fails: "shell" fails opening, and the rest fail listing, because join and close list first.
    // Otherwise station_ lists one shell and only the named call returns UNIMPLEMENTED.
    testkit::relayStation(cloud_, c.failing ? station_ : bare, kStationID);
    if (c.failing) {
      shells.emplace(station_);
      shells->add(shellOpened(60, "ubuntu:26.04", "u-1"));
      shells->fail(c.failing, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
    }
    auto r = runOn(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrik: cannot " + c.operation + tail);
  }
}

TEST_F(ShellTest, AnOfflineStationIsNamed) {
  FakeShell shells(station_);
  // FAILED_PRECONDITION from opening is reported as the station being offline, by name.
  shells.fail(FakeShell::kOpenSession,
              grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "station not connected"));
  auto r = runOn({"shell"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: cannot open a shell — the station \"lab-01\" is offline\n");
}

// ---- list

TEST_F(ShellTest, ListNumbersTheShellsOldestFirstWithTheirOpeners) {
  FakeShell shells(station_);
  // Oldest first: the 61-minute shell is 1, the 5-minute one 2, the 59-second one 3 ("just now").
  // u-9 is not among the users, so it shows as "another member"; state 9 shows as "unknown";
  // escape bytes are printed as "\x1b" text; the command has no column.
  ap::ShellSessionSummary starting = shellOpened(5 * 60, "alpine:3.20", "u-9");
  starting.set_state(ap::SHELL_SESSION_STATE_STARTING);
  starting.add_command("sh");
  ap::ShellSessionSummary privileged = shellOpened(61 * 60, "ubuntu:26.04", "u-1");
  privileged.set_privileged(true);
  privileged.set_watcher_count(2);
  ap::ShellSessionSummary hostile = shellOpened(59, "evil\x1b[2J:1", "u-3");
  hostile.set_state(static_cast<ap::ShellSessionState>(9));
  shells.add(starting);
  shells.add(privileged);
  shells.add(hostile);

  auto r = runOn({"shell", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            " #  IMAGE                      OPENED BY       AGE       WATCHING  STATE    \n"
            "────────────────────────────────────────────────────────────────────────────\n"
            " 1  ubuntu:26.04 (privileged)  Ana Pérez       1h1m      2         running  \n"
            " 2  alpine:3.20                another member  5m        0         starting \n"
            " 3  evil\\x1b[2J:1              bo\\x1b[2J       just now  0         unknown  \n");

  // ListSessions goes through the relay tagged with the station ID; ListUsers goes to the cloud
  // itself with the same key, no station tag and an empty request.
  auto sessions = station_.callsTo(FakeShell::kListSessions);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].info.meta("x-appliance-id"), kStationID);
  EXPECT_EQ(sessions[0].info.meta("authorization"), "Bearer test-key");
  // Names come from the cloud itself, not through the Station.
  auto users = cloud_.callsTo(kListUsers);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_FALSE(users[0].info.hasMeta("x-appliance-id"));
  EXPECT_EQ(users[0].info.meta("authorization"), "Bearer test-key");
  EXPECT_EQ(users[0].request<v1::ListUsersRequest>().ByteSizeLong(), 0u);
}

TEST_F(ShellTest, TheOpenTaskTagsStationCallsOnly) {
  FakeShell shells(station_);
  shells.add(shellOpened(60, "ubuntu:26.04", "u-1"));
  const std::string state = cli_->configDir() + "/task.json";
  // A task state file with one open entry, node-7: Station calls carry its ID, while the cloud's
  // user lookup does not.
  std::ofstream(state) << R"({"emitter_id":"e","count":1,"open":[{"id":"node-7","key":"k",)"
                       << R"("name":"n","started_at":"2026-01-01T00:00:00Z"}]})";
  cli_->vars().set("TAVRIK_TASK_STATE", state);
  auto r = runOn({"shell", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sessions = station_.callsTo(FakeShell::kListSessions);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].info.meta("x-tavrik-task-id"), "node-7");
  auto users = cloud_.callsTo(kListUsers);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_FALSE(users[0].info.hasMeta("x-tavrik-task-id"));
}

TEST_F(ShellTest, ListAsJSONCarriesEveryFieldExactly) {
  FakeShell shells(station_);
  ap::ShellSessionSummary s = shellOpened(90, "evil\x1b[2J", "u-1");
  s.set_privileged(true);
  s.set_watcher_count(1);
  shells.add(s);
  ap::ShellSessionSummary unset;
  unset.set_image("alpine:3.20");
  unset.add_command("python3");
  unset.add_command("-q");
  shells.add(unset);
  auto r = runOn({"shell", "list", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"number\": 1,\n"
            "    \"image\": \"alpine:3.20\",\n"
            "    \"imageDigest\": \"\",\n"
            "    \"command\": [\n"
            "      \"python3\",\n"
            "      \"-q\"\n"
            "    ],\n"
            "    \"privileged\": false,\n"
            "    \"openedBy\": \"another member\",\n"
            "    \"openedAt\": \"1970-01-01T00:00:00Z\",\n"
            "    \"watchers\": 0,\n"
            "    \"state\": \"unknown\"\n"
            "  },\n"
            "  {\n"
            "    \"number\": 2,\n"
            "    \"image\": \"evil\\u001b[2J\",\n"
            "    \"imageDigest\": \"sha256:evil\\u001b[2J\",\n"
            "    \"command\": [],\n"
            "    \"privileged\": true,\n"
            "    \"openedBy\": \"Ana Pérez\",\n"
            "    \"openedAt\": \"2025-12-31T23:58:30Z\",\n"
            "    \"watchers\": 1,\n"
            "    \"state\": \"running\"\n"
            "  }\n"
            "]\n");
}

TEST_F(ShellTest, ListWithoutShells) {
  FakeShell shells(station_);
  struct Case {
    Args args;
    std::string out;
  };
  // With no shells, text says so and JSON is an empty array; neither case needs ListUsers.
  for (const Case& c : {Case{{"shell", "list"}, "No shells are open on lab-01.\n"},
                        Case{{"shell", "list", "--format", "json"}, "[]\n"}}) {
    SCOPED_TRACE(joined(c.args));
    auto r = runOn(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(cloud_.callsTo(kListUsers).empty()) << "nobody to name";
}

TEST_F(ShellTest, ListNamesNobodyWhenTheUsersCannotBeRead) {
  FakeShell shells(station_);
  shells.add(shellOpened(600, "ubuntu:26.04", "u-1"));
  // Replaces the ListUsers handler with a denial: openers become "another member", and the reason
  // reaches stderr only under --debug. The columns fit their contents, so this table is narrower
  // than the one above.
  cloud_.onUnary<v1::ListUsersRequest, v1::ListUsersResponse>(
      kListUsers, [](const auto&, auto*, const auto&) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "users are for admins");
      });
  const std::string table =
      " #  IMAGE         OPENED BY       AGE  WATCHING  STATE   \n"
      "─────────────────────────────────────────────────────────\n"
      " 1  ubuntu:26.04  another member  10m  0         running \n";
  auto r = runOn({"shell", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, table);
  EXPECT_EQ(r.err, "");

  r = runOn({"shell", "list", "--debug"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, table);
  EXPECT_EQ(r.err,
            "tavrik: debug: could not list users to name shell openers: ListUsers: rpc error: "
            "code = PermissionDenied desc = users are for admins\n");
}

TEST_F(ShellTest, ListChecksTheFormatBeforeAnyCall) {
  // The format is rejected before any call to the cloud.
  auto r = runOn({"shell", "list", "--format", "yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: unknown --format \"yaml\" (want text or json)\n");
  EXPECT_TRUE(cloud_.calls().empty());
}

// ---- close

TEST_F(ShellTest, CloseEndsTheNumberedShell) {
  FakeShell shells(station_);
  // add returns each shell's ID; oldest first, the ubuntu shell is 1 and the alpine one 2. "close
  // 2" ends the newer, and then "close" needs no number because only one is left.
  const std::string older = shells.add(shellOpened(600, "ubuntu:26.04", "u-1"));
  const std::string newer = shells.add(shellOpened(60, "alpine\x1b[2J", "u-1"));
  auto r = runOn({"shell", "close", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Closed the alpine\\x1b[2J shell on lab-01.\n");
  r = runOn({"shell", "close"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Closed the ubuntu:26.04 shell on lab-01.\n");
  EXPECT_EQ(shells.closed(), (std::vector<std::string>{newer, older}));
  for (const auto& call : station_.callsTo(FakeShell::kCloseSession)) {
    EXPECT_EQ(call.info.meta("x-appliance-id"), kStationID);
  }
}

// ---- pipe mode

TEST_F(ShellTest, OpenTypesStandardInputAndEndsAsTheShellDoes) {
  // The length 9 keeps the embedded NUL, where the C-string constructor would stop; pipe mode must
  // copy these bytes to stdout unchanged.
  const std::string greeting("ok\0\xff\x1b[1m\r\n", 9);
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0 succeeds", "make test\nexit\n", 0, "The shell exited.\n"},
      {"exit 3 fails with the status", "false\nexit 3\n", 1,
       "tavrik: the shell exited with status 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeStation station;
    testkit::relayStation(cloud_, station, kStationID);
    // echo is off, so stdout holds only the greeting.
    FakeShell shells(station, {.pulls = 1, .greeting = greeting, .echo = false});
    cli_->input = c.input;
    // Everything after "--" is the command, so it holds "sh" and "-l".
    auto r = runOn({"shell", "--image", "alpine:3.20", "--", "sh", "-l"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, greeting) << "byte for byte";
    EXPECT_EQ(r.err, c.err);
    // Standard input arrives whole, and no input call was made before the shell opened.
    EXPECT_EQ(shells.input(), c.input);
    for (const auto& in : shells.inputs()) EXPECT_TRUE(in.afterOpened);

    auto opens = station.callsTo(FakeShell::kOpenSession);
    ASSERT_EQ(opens.size(), 1u);
    auto open = opens[0].request<ap::OpenShellSessionRequest>();
    EXPECT_EQ(open.image(), "alpine:3.20");
    EXPECT_EQ(open.command_size(), 2);
    EXPECT_EQ(open.command(1), "-l");
    EXPECT_FALSE(open.privileged());
    // Neither open nor watch asks for a window size, as there is no terminal here.
    EXPECT_FALSE(open.has_requested_size());
    EXPECT_EQ(opens[0].info.meta("x-appliance-id"), kStationID);
    for (const auto& call : station.callsTo(FakeShell::kSendInput)) {
      EXPECT_EQ(call.info.meta("x-appliance-id"), kStationID);
      EXPECT_EQ(call.info.meta("authorization"), "Bearer test-key");
    }
    auto watches = station.callsTo(FakeShell::kWatchSession);
    ASSERT_EQ(watches.size(), 1u);
    auto watch = watches[0].request<ap::WatchShellSessionRequest>();
    EXPECT_EQ(watch.handle().id(), "sh-1");
    EXPECT_FALSE(watch.has_requested_size());
  }
}

TEST_F(ShellTest, TheDefaultImageAndAnEmptyCommand) {
  // No --image and no command: the open uses ubuntu:26.04 with an empty command, and --privileged
  // is carried into the request.
  FakeShell shells(station_, {.echo = false});
  cli_->input = "exit\n";
  auto r = runOn({"shell", "--privileged"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto opens = shells.opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].image(), "ubuntu:26.04");
  EXPECT_EQ(opens[0].command_size(), 0);
  EXPECT_TRUE(opens[0].privileged());
}

TEST_F(ShellTest, InputWaitsForTheShellToOpen) {
  // opened=false holds the shell; "ls\n" already waiting on the pipe must not be sent within 30
  // ms, only after open(); "exit 0\n" then ends the run after two input calls.
  FakeShell shells(station_, {.opened = false, .pulls = 2, .echo = false});
  InputPipe in;
  in.write("ls\n");
  cli_->inFd = in.readEnd();
  Background run(*this, {"shell"});
  ASSERT_TRUE(shells.waitWatching(1));
  EXPECT_FALSE(shells.waitForInput("ls", 30ms)) << "typed before the shell opened";
  shells.open();
  ASSERT_TRUE(shells.waitForInput("ls\n"));
  in.write("exit 0\n");
  auto r = run.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "The shell exited.\n");
  ASSERT_EQ(shells.inputs().size(), 2u);
  for (const auto& input : shells.inputs()) EXPECT_TRUE(input.afterOpened);
}

// Input the Station refuses ends the command with why, though the input
// has not ended and the shell still runs.
TEST_F(ShellTest, RefusedInputEndsThePipeWithTheReason) {
  // The pipe is left open, yet the run ends with status 1 after exactly one refused input call.
  FakeShell shells(station_, {.echo = false});
  shells.fail(FakeShell::kSendInput,
              grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "input queue full"));
  InputPipe in;
  in.write("make test\n");
  cli_->inFd = in.readEnd();
  Background run(*this, {"shell"});
  auto r = run.wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: cannot send input to the shell: input queue full\n");
  EXPECT_EQ(station_.callsTo(FakeShell::kSendInput).size(), 1u);
}

// A joined shell whose input never ends, ended another way.
TEST_F(ShellTest, AJoinedShellEndsHoweverTheStationEndsIt) {
  struct Case {
    const char* name;
    std::function<void(FakeShell&)> end;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"another user closes it",
       [&](FakeShell&) {
         // A second CliEnv on the same cloud needs no number, as one shell is open; the joined run
         // then ends with "closed for everyone" and status 0.
         testkit::CliEnv other;
         other.useCloud(cloud_);
         auto r = other.run(testkit::addGroup<newShellCommand>, {"shell", "close", "--station", "lab-01"});
         EXPECT_EQ(r.status, 0) << r.err;
       },
       0, "The shell was closed for everyone.\n"},
      {"an error frame",
       [](FakeShell& s) {
         // An error frame ends the run with status 1, its message on stderr with the escape bytes
         // shown as text.
         ap::ShellServerMessage m;
         m.mutable_error()->set_code("oom");
         m.mutable_error()->set_message("the container ran out of memory\x1b[2J");
         s.send(m);
       },
       1, "tavrik: the container ran out of memory\\x1b[2J\n"},
      {"the stream just ends", [](FakeShell& s) { s.endWatches(); }, 0, kDetached},
      {"the stream fails",
       [](FakeShell& s) {
         s.endWatches(grpc::Status(grpc::StatusCode::UNAVAILABLE, "relay restarted"));
       },
       1,
       "tavrik: the session with the station ended unexpectedly — run 'tavrik shell join' to "
       "return to the shell\n"},
      {"the user interrupts", [&](FakeShell&) { cli_->interrupt(); }, 0, kDetached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeStation station;
    testkit::relayStation(cloud_, station, kStationID);
    FakeShell shells(station, {.greeting = "$ ", .echo = false});
    shells.add(shellOpened(60, "ubuntu:26.04", "u-1"));
    // Each case gets a new CliEnv, Station and shell, so nothing from one case reaches the next.
    cli_.emplace();
    cli_->useCloud(cloud_);
    InputPipe in;
    cli_->inFd = in.readEnd();
    Background run(*this, {"shell", "join"});
    // The input is written only once the watch is up, and the end is played only after the Station
    // has received it.
    ASSERT_TRUE(shells.waitWatching(1));
    in.write("uptime\n");
    ASSERT_TRUE(shells.waitForInput("uptime\n"));
    c.end(shells);
    auto r = run.wait();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // However the run ended, the watch must be released.
    EXPECT_TRUE(shells.waitWatching(0));
  }
}

// ---- the console

class ShellConsole : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    // A pseudo-terminal sized 100 x 30; the slave side becomes standard input, and both terminal
    // flags are set so the console is chosen over pipe mode.
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    cli_->inFd = slave_;
    cli_->stdinIsTerminal = true;
    cli_->term.isTerminal = true;
  }
  void TearDown() override {
    // Both pty ends are closed before the base TearDown runs.
    close(master_);
    close(slave_);
    ShellTest::TearDown();
  }

  // Waits until the console has the terminal in raw mode; keys typed
  // before would go to the line discipline.
  void waitRaw() const {
    termios t{};
    // The loop also stops if tcgetattr fails, so a broken slave cannot spin forever.
    while (tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) != 0) {
      std::this_thread::sleep_for(2ms);
    }
  }
  // The window changes to cols x rows, as a terminal tells its program.
  void resizeWindow(int cols, int rows) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    // TIOCSWINSZ on the master changes the slave's size, and SIGWINCH goes to this process because
    // the program runs in-process.
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
  }
  void type(const std::string& s) const {
    size_t done = 0;
    while (done < s.size()) {
      // A write to a pty may take fewer bytes than asked; the loop resumes at done until all of s
      // is written.
      const ssize_t n = write(master_, s.data() + done, s.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(ShellConsole, APasteReachesTheShellInOrderInOneCall) {
  // The call for the window's size waits until the test lets it answer:
  // every key typed meanwhile joins the one input call that goes next.
  FakeShell shells(station_, {.echo = false, .holdResizes = true});
  std::mutex mu;
  std::condition_variable cv;
  bool helpShown = false;
  // onFlush sees every flush; the help text appearing tells the test that the console has taken
  // every key typed before Ctrl+A ?.
  cli_->onFlush = [&](const std::string& out) {
    if (out.find("Press any key to close") == std::string::npos) return;
    std::lock_guard lock(mu);
    helpShown = true;
    cv.notify_all();
  };
  Background run(*this, {"shell"});
  ASSERT_TRUE(shells.waitResizes(1));
  waitRaw();
  // A paste without bracketed-paste marks arrives as keys, one a byte, in
  // as many reads as the terminal makes of it; Ctrl+A ? after it shows the
  // help once the console has taken every key before.
  std::string paste;
  for (int i = 0; paste.size() < 4096; ++i) paste += "echo line " + std::to_string(i) + "\r";
  paste.resize(4096);
  type(paste + "\x01?");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return helpShown; }));
  }
  shells.releaseResizes();
  ASSERT_TRUE(shells.waitFor([&](const auto& in) {
    size_t n = 0;
    for (const auto& i : in) n += i.data.size();
    return n >= paste.size();
  }));
  EXPECT_EQ(shells.input(), paste);
  // All 4096 bytes queued while the resize was held, so they go out in a single input call.
  EXPECT_EQ(shells.inputs().size(), 1u) << "one call per key or per read";
  // The space only closes the help and is not sent; Ctrl+A q then detaches.
  type(" \x01q");
  auto r = run.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kDetached);
  EXPECT_NE(r.out.find("TAVRIK  lab-01/shell ubuntu:26.04  "), std::string::npos);
  EXPECT_EQ(shells.input(), paste) << "the key that closed the help went nowhere";
  // The usable area of the 100 x 30 window, once the shell opened.
  auto resizes = shells.resizes();
  ASSERT_FALSE(resizes.empty());
  // The 100 x 30 window gives a usable area of 98 x 26, two columns and four rows fewer.
  EXPECT_EQ(resizes[0].size().cols(), 98);
  EXPECT_EQ(resizes[0].size().rows(), 26);
  EXPECT_EQ(resizes[0].handle().id(), "sh-1");
  EXPECT_TRUE(shells.waitWatching(0));
  EXPECT_TRUE(shells.closed().empty()) << "detaching leaves the shell running";
}

TEST_F(ShellConsole, WindowChangesDuringAResizeCallBecomeOneMoreCall) {
  FakeShell shells(station_, {.echo = false, .holdResizes = true});
  // The status bar shows the last window's usable area once the console
  // has taken every change.
  std::mutex mu;
  std::condition_variable cv;
  bool lastDrawn = false;
  cli_->onFlush = [&](const std::string& out) {
    // The final 150 x 50 window shows as 148 x 46, by the same two columns and four rows.
    if (out.find("Local: 148×46") == std::string::npos) return;
    std::lock_guard lock(mu);
    lastDrawn = true;
    cv.notify_all();
  };
  Background run(*this, {"shell"});
  // The call for the usable area of the first window waits for its answer.
  ASSERT_TRUE(shells.waitResizes(1));
  // 400 changes, from 60 x 20 up to 109 x 29, all while the first resize call is held.
  for (int i = 0; i < 400; ++i) resizeWindow(60 + i % 50, 20 + i % 10);
  resizeWindow(150, 50);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return lastDrawn; }));
  }
  shells.releaseResizes();
  ASSERT_TRUE(shells.waitResizes(2));
  type("\x01q");
  auto r = run.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> sizes;
  for (const auto& req : shells.resizes()) {
    sizes.push_back(std::to_string(req.size().cols()) + "x" + std::to_string(req.size().rows()));
  }
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], "98x26");
  // A last signal may still come in after the call went: the same size again.
  EXPECT_LE(sizes.size(), 3u) << testing::PrintToString(sizes);
  // After the release only the last size is sent, once or twice, never the sizes in between.
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], "148x46");
}

TEST_F(ShellConsole, TheShellsEndClosesTheConsoleWithoutAKey) {
  struct Case {
    const char* name;
    std::function<void(FakeShell&)> end;
    int status;
    std::string err;
  };
  // On the console a stream that just ends is status 1 with the join hint, where a joined pipe
  // treats the same end as a detach with status 0.
  const Case cases[] = {
      {"exit 0", [](FakeShell& s) { s.exit(0); }, 0, "The shell exited.\n"},
      {"exit 3", [](FakeShell& s) { s.exit(3); }, 1, "tavrik: the shell exited with status 3\n"},
      {"the stream ends", [](FakeShell& s) { s.endWatches(); }, 1,
       "tavrik: the station closed the session — run 'tavrik shell join' to return to the "
       "shell\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeStation station;
    testkit::relayStation(cloud_, station, kStationID);
    FakeShell shells(station, {.greeting = "$ "});
    Background run(*this, {"shell"});
    ASSERT_TRUE(shells.waitWatching(1));
    waitRaw();
    type("ls\r");
    ASSERT_TRUE(shells.waitForInput("ls\r"));
    // The run must end on its own, with no key typed after the shell's end.
    c.end(shells);
    auto r = run.wait();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tavrik
