// What only the built program shows: its exit statuses, a real terminal,
// and signals. The verbs' behaviour is tested in-process in station_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/station/fake_fleet.h"
#include "cli/cmd/tavrik/station/reservation.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/eventually.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {

namespace {

using testing_support::ProcessOptions;
using testing_support::TempDir;
using namespace std::chrono_literals;

// The full gRPC method names the fake cloud records calls under; the tests count calls to them
// before and after each run.
constexpr char kListAppliancesMethod[] = "/tavrik.v1.AdminService/ListAppliances";
constexpr char kDeleteLabel[] = "/tavrik.v1.AdminService/DeleteStationLabel";
constexpr char kReserve[] = "/tavrik.v1.AdminService/ReserveAppliance";

// The API key the child process is signed in with; env() passes it to the environment that
// cloudEnv builds.
constexpr char kApiKey[] = "key-123";

// The text with its terminal style sequences removed.
std::string stripStyles(const std::string& s) {
  // Walks the text once and copies every byte except those of a style sequence: ESC, '[', any
  // digits and semicolons, and the one byte after them. For "\x1b[1mA", j stops at 3 on 'm', i
  // becomes 3, and the loop's ++i resumes at 4, so only "A" is kept.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && (isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
      // Setting i to j and letting the loop's increment run drops the sequence's final byte too. A
      // sequence cut off at the end leaves i at the size, which ends the loop.
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Columns of a line of single-width characters (ASCII, "─", "…").
int columns(const std::string& line) {
  int n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point counts
  // one. The three bytes of "─" add 1. Wide characters would count short, so the measure is right
  // only for single-width text.
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

// Splits on '\n'. A trailing newline adds no empty last line and empty text gives no lines. A
// blank line in the middle is kept as an empty string.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Runs the built program as a child process against a fake cloud that lives in the test, so the
// calls the child makes can be counted here.
class StationProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test serves the shared fleet in a single page (page size 0). A test that needs another
    // method registers its handler itself.
    stationtest::serve(cloud_, stationtest::fleet(), stationtest::fleetLabels(), 0);
  }

  // The child's environment: signed in with an API key to the fake cloud.
  std::map<std::string, std::string> env(
      const std::map<std::string, std::string>& extra = {}) const {
    // Entries of extra replace the ones cloudEnv set, which is how a case swaps in a different
    // TAVRIK_API_KEY.
    auto e = testkit::cloudEnv(home_.path(), cloud_, kApiKey);
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The fake keeps every call for the fixture's whole life, so tests compare counts taken before
  // and after a run rather than absolute numbers.
  size_t callCount(const std::string& method) const { return cloud_.callsTo(method).size(); }

  TempDir home_;
  testkit::FakeCloud cloud_;
};

TEST_F(StationProgram, ExitStatuses) {
  // Off a terminal the table keeps its natural widths. The unnamed Station shows its ID, and a
  // reservation held by a run reads as a runbook run.
  const std::string table =
      " STATION   STATUS        RESERVATION    UNIT      PERIPHERALS  LABELS       \n"
      "────────────────────────────────────────────────────────────────────────────\n"
      " lab-3     connected     Ana            DUT-0042  12           line-2, rack \n"
      " 80aa0000  disconnected  free                     0                         \n"
      " lab-7     connected     a runbook run            3            rack         \n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
    std::string err;
    int status = 0;
    size_t listCalls = 0;
  } cases[] = {
      {.name = "a listing off a terminal",
       .args = {"station", "list"},
       .out = table,
       .listCalls = 1},
      {.name = "the controller listing ignores stray words",
       .args = {"controller", "list", "ignored", "words"},
       .out = table,
       .listCalls = 1},
      {.name = "a flag mistake",
       .args = {"station", "reserve", "--station", "lab-7", "--free", "--wait"},
       .err = "tavrik: --free cannot be combined with --reason, --timeout or --wait\n",
       .status = 1},
      // gRPC would abort on it: one line and status 1, not a crash.
      {.name = "an unsendable key",
       .args = {"station", "list"},
       .env = {{"TAVRIK_API_KEY", "key\x01more"}},
       .err = "tavrik: TAVRIK_API_KEY holds a control character: set it to the API key alone, as "
              "it was issued\n",
       .status = 1},
  };
  // One fake cloud serves every case in turn, so each case measures how much the ListAppliances
  // count grows. The flag mistake and the rejected key both expect it not to grow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = callCount(kListAppliancesMethod);
    ProcessOptions opts;
    opts.env = env(c.env);
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(callCount(kListAppliancesMethod), before + c.listCalls);
  }
}

// The table is fitted to the terminal: stretched to a wide one, wrapped in
// a narrow one, label colours shown.
TEST_F(StationProgram, ListFitsTheTableToTheTerminal) {
  struct Case {
    unsigned short cols;
  } cases[] = {{120}, {60}};
  for (const auto& c : cases) {
    // TERM names a colour terminal, so the listing is expected to colour its labels.
    testkit::PtyRun pty(TAVRIK_BINARY, {"station", "list"}, env({{"TERM", "xterm-256color"}}),
                        c.cols);
    ASSERT_TRUE(pty.started());
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    const std::string out = pty.output();
    EXPECT_NE(out.find("\x1b["), std::string::npos) << "label colours at a colour terminal";
    // Styles are stripped before measuring. At least five lines are expected: the header, the rule
    // and the three Stations.
    auto rows = lines(stripStyles(out));
    ASSERT_GE(rows.size(), 5u) << out;
    // Every line, the rule included, must fill the width exactly, so the table is stretched at 120
    // columns and squeezed at 60.
    for (const auto& row : rows) EXPECT_EQ(columns(row), c.cols) << c.cols << ": [" << row << "]";
    // At natural widths the table needs more than 60 columns, so at 60 some cell must wrap and add
    // lines.
    if (c.cols == 60) {
      EXPECT_GT(rows.size(), 5u) << "narrow cells wrap onto more lines\n" << out;
    }
  }
}

// At a terminal label delete asks; only yes deletes.
TEST_F(StationProgram, LabelDeleteAsksAtATerminal) {
  // Every delete succeeds at the fake, so only the call count tells whether the command went
  // ahead.
  cloud_.onUnary<v1::DeleteStationLabelRequest, v1::DeleteStationLabelResponse>(
      kDeleteLabel, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  // The answer is matched ignoring case: "YES" deletes, while "n" and an empty line keep the
  // label.
  struct Case {
    std::string answer;
    bool deletes;
  } cases[] = {{"n\n", false}, {"YES\n", true}, {"\n", false}};
  for (const auto& c : cases) {
    const size_t before = callCount(kDeleteLabel);
    testkit::PtyRun pty(TAVRIK_BINARY, {"station", "label", "delete", "evt"}, env(), 80);
    ASSERT_TRUE(pty.started());
    // Typing only after the prompt has appeared makes sure the answer is read as the reply to it.
    ASSERT_TRUE(pty.readUntil(
        "Delete Station label \"evt\"? It comes off every Station that carries it. [y/N] "))
        << pty.output();
    pty.type(c.answer);
    // The exit status is 0 whether the user agrees or the command aborts.
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    EXPECT_EQ(callCount(kDeleteLabel), before + (c.deletes ? 1 : 0)) << c.answer;
    EXPECT_EQ(pty.output().find("Aborted.") != std::string::npos, !c.deletes) << pty.output();
  }
}

TEST_F(StationProgram, AnInterruptEndsTheWait) {
  // The fake refuses every reservation as held, so --wait would keep trying until it is stopped.
  cloud_.onUnary<v1::ReserveApplianceRequest, v1::ReserveApplianceResponse>(
      kReserve, [](const auto&, auto*, const auto&) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "lab-7 is held by Ana.");
      });
  for (int sig : {SIGINT, SIGTERM}) {
    testkit::PtyRun pty(TAVRIK_BINARY, {"station", "reserve", "--wait", "--station", "lab-7"},
                        env(), 80);
    ASSERT_TRUE(pty.started());
    // The signal is sent only after the first refusal has been reported and the command is in its
    // pause.
    ASSERT_TRUE(pty.readUntil("Waiting…")) << pty.output();
    const auto sent = std::chrono::steady_clock::now();
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 1) << pty.output();
    // Ending in under half the pause between tries shows that the signal cut the pause short
    // instead of letting it run out.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kReserveRetryInterval / 2)
        << "ends at once, not after the pause";
    // The pseudo-terminal merges both streams: first the refusal with its waiting note, then the
    // stop message. Both signals give status 1.
    EXPECT_EQ(pty.output(), "lab-7 is held by Ana. Waiting…\ntavrik: stopped waiting for lab-7\n");
  }
}

// A call in flight when the signal comes is cut short: the command does not
// wait for the cloud's answer.
TEST_F(StationProgram, AnInterruptCutsACallShort) {
  // The cloud holds the call until the client is gone; a hold that runs out
  // means the command waited for the answer.
  auto heldOut = std::make_shared<std::atomic<bool>>(false);
  // A raw handler reads the request and then holds the call. heldOut is set only if the full 20
  // seconds pass, that is, only if the client stayed to wait for the answer.
  cloud_.on(kReserve, [heldOut](testkit::RawStream& s) {
    std::string request;
    if (s.read(&request) && s.sleepFor(20s)) *heldOut = true;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the hold ran out");
  });
  for (int sig : {SIGINT, SIGTERM}) {
    testkit::PtyRun pty(TAVRIK_BINARY, {"station", "reserve", "--wait", "--station", "lab-7"},
                        env(), 80);
    ASSERT_TRUE(pty.started());
    const size_t before = callCount(kReserve);
    // Waiting for the call count to grow makes the signal land while the reservation call is in
    // flight, not before it is sent.
    ASSERT_TRUE(testkit::eventually([&] { return callCount(kReserve) > before; }, 30s))
        << pty.output();
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 1) << pty.output();
    EXPECT_FALSE(*heldOut) << "ends at once, not after the call";
    // No answer ever arrived, so there is no waiting note, only the stop message.
    EXPECT_EQ(pty.output(), "tavrik: stopped waiting for lab-7\n");
  }
}

// station unit: its own argument rule refuses before any call; --clear sends
// an empty unit.
TEST_F(StationProgram, UnitExitStatuses) {
  // SetUnit accepts every request, so a refusal here can come only from the command's own argument
  // checks.
  constexpr char kSetUnit[] = "/tavrik.v1.AdminService/SetUnit";
  cloud_.onUnary<v1::SetUnitRequest, v1::SetUnitResponse>(
      kSetUnit, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status = 0;
    size_t setCalls = 0;
  } cases[] = {
      {{"station", "unit", "lab-7"},
       "",
       "tavrik: name the unit lab-7 should hold, or pass --clear\n",
       1},
      {{"station", "unit", "lab-7", "--clear"}, "lab-7 holds no unit now.\n", "", 0, 1},
  };
  // The first case expects status 1 and no SetUnit call; the second expects exactly one call.
  for (const auto& c : cases) {
    const size_t before = callCount(kSetUnit);
    ProcessOptions opts;
    opts.env = env();
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(callCount(kSetUnit), before + c.setCalls);
  }
}

}  // namespace
}  // namespace tavrik
