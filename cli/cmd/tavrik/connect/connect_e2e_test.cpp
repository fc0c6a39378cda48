// The console as a person sees it: the built program in a real terminal
// (tmux) against the fake cloud relaying to a fake Station's console TTY.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/fake_tty.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/tmux.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
namespace v1 = tavrik::v1;
using namespace std::chrono_literals;
using testkit::FakeTty;
using testkit::Tmux;

// The Station the fake cloud relays to; ListAppliances names it "lab-01", so --station lab-01
// resolves to this ID.
constexpr char kStationID[] = "st-1";

// Keeps the resize frames, in order, from the client frames the fake TTY recorded.
std::vector<ap::TtyClientMessage> resizes(const std::vector<ap::TtyClientMessage>& frames) {
  std::vector<ap::TtyClientMessage> out;
  for (const auto& f : frames) {
    if (f.has_resize()) out.push_back(f);
  }
  return out;
}

// Drives the built binary in tmux. The fake cloud relays to station_ and lists one connected
// Station.
class ConnectProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::relayStation(cloud_, station_, kStationID);
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        "/tavrik.v1.AdminService/ListAppliances", [](const auto&, auto* resp, const auto&) {
          v1::Controller* c = resp->add_controllers();
          c->set_controller_id(kStationID);
          c->set_name("lab-01");
          c->set_connected(true);
          return grpc::Status::OK;
        });
  }

  // cloudEnv gives the home directory, the cloud and the key, and SHELL and LANG are fixed on top
  // of it, so the program runs the same in every test.
  std::map<std::string, std::string> env() const {
    auto e = testkit::cloudEnv(home_.path(), cloud_, "key-123");
    e["SHELL"] = "/bin/sh";
    e["LANG"] = "C.UTF-8";
    return e;
  }

  // connect in a window of cols x rows; fails the test when the console
  // does not come up.
  std::unique_ptr<Tmux> start(int cols = 100, int rows = 30,
                              std::vector<std::string> args = {"--station", "lab-01",
                                                               "console.tty0"},
                              std::map<std::string, std::string> extra = {}) {
    // The built binary followed by "connect" and the arguments.
    std::vector<std::string> cmd = {TAVRIK_BINARY, "connect"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto e = env();
    // Entries in extra override those of env().
    for (auto& [k, v] : extra) e[k] = v;
    auto tmux = std::make_unique<Tmux>(cmd, e, cols, rows);
    EXPECT_TRUE(tmux->started());
    // EXPECT rather than ASSERT, so start still returns the window when the console fails to come
    // up.
    EXPECT_TRUE(tmux->waitForText("Connected")) << tmux->screen();
    return tmux;
  }

  testkit::FakeCloud cloud_;
  testkit::FakeStation station_;
  testing_support::TempDir home_;
};

TEST_F(ConnectProgram, ShowsTheRemoteScreenAndPassesKeysUntilCtrlAX) {
  // followResize false keeps the remote at 80×24 even after the client's resize. Local 98×26 is
  // the 100×30 window less 2 columns and 4 rows of border and bars.
  FakeTty tty(station_, {.greeting = "login: ", .followResize = false});
  auto tmux = start();
  ASSERT_TRUE(tmux->waitForText("login:"));
  EXPECT_TRUE(tmux->waitForText("Remote: 80×24  Local: 98×26")) << tmux->screen();
  EXPECT_EQ(tmux->title(), "TAVRIK – lab-01/console.tty0");
  const std::string screen = tmux->screen();
  EXPECT_NE(screen.find("  TAVRIK  lab-01/console.tty0  Connected"), std::string::npos) << screen;
  EXPECT_NE(screen.find("│login:"), std::string::npos) << screen;
  // The remote screen is smaller than the window: the letterbox colour
  // beside it, the border in grey.
  const std::string coloured = tmux->screen(true);
  const size_t top = coloured.find("╭");
  ASSERT_NE(top, std::string::npos) << coloured;
  // The whole line holding the top-left corner: it starts just past the newline before the corner
  // and runs to the next newline.
  const std::string topLine = coloured.substr(coloured.rfind('\n', top) + 1,
                                              coloured.find('\n', top) - coloured.rfind('\n', top));
  // The grey foreground (SGR 38;5;240) must start before the corner. The letterbox background
  // (48;5;236) must come after the right corner, beside the 80-column remote screen.
  EXPECT_LT(topLine.find("38;5;240m"), topLine.find("╭")) << topLine;
  const size_t letterbox = topLine.find("48;5;236m");
  EXPECT_NE(letterbox, std::string::npos) << topLine;
  EXPECT_GT(letterbox, topLine.find("╮")) << topLine;

  // One resize for the usable area of 100 x 30, once the session opened.
  ASSERT_TRUE(tty.waitFor([](const auto& f) { return !resizes(f).empty(); }));
  // The first frame is the open. It has no requested size and carries the handle h1 that the fake
  // Station issued.
  auto first = tty.frames().front();
  EXPECT_TRUE(first.has_open());
  EXPECT_FALSE(first.open().has_requested_size());
  EXPECT_EQ(first.open().handle().id(), "h1");

  tmux->type("root");
  // Enter sends \r and C-c sends \x03. C-a C-a sends one literal \x01, which makes 7 bytes in all.
  tmux->keys({"Enter", "C-c", "C-a", "C-a"});
  ASSERT_TRUE(tty.waitForInput(std::string("root\r\x03\x01", 7))) << tty.input();
  EXPECT_TRUE(tmux->waitForText("│login: root")) << tmux->screen();

  // C-a x quits with status 0. The stty state must match what it was before, and the console's
  // screen must be gone.
  tmux->keys({"C-a", "x"});
  EXPECT_EQ(tmux->waitExit(), 0);
  EXPECT_EQ(tmux->sttyAfter(), tmux->sttyBefore());
  EXPECT_TRUE(tmux->waitForNoText("TAVRIK")) << tmux->screen();
  auto rs = resizes(tty.frames());
  // Only one resize was sent, the first, for 98×26.
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].resize().size().cols(), 98);
  EXPECT_EQ(rs[0].resize().size().rows(), 26);
  EXPECT_EQ(tty.input(), std::string("root\r\x03\x01", 7));
  EXPECT_TRUE(tty.waitClosed());
  EXPECT_TRUE(station_.openHandles().empty());
  // The quit closed the handle at the Station, and h1 is the only handle it closed.
  EXPECT_EQ(station_.closedHandles(), std::vector<std::string>{"h1"});
}

TEST_F(ConnectProgram, TheStationClosingTheSessionEndsItAtTheNextKey) {
  FakeTty tty(station_);
  auto tmux = start();
  ASSERT_TRUE(tty.waitFor([](const auto& f) { return !f.empty(); }));
  // The Station side ends the session. The console says so, waits for a key, then exits with
  // status 1.
  tty.end();
  ASSERT_TRUE(tmux->waitForText("Disconnected: the station closed the session")) << tmux->screen();
  EXPECT_NE(tmux->screen().find(" Session ended. Press any key to exit."), std::string::npos);
  tmux->type("z");
  EXPECT_EQ(tmux->waitExit(), 1);
  EXPECT_TRUE(tmux->waitForText(
      "tavrik: the station closed the session — run 'tavrik connect' again to reconnect"))
      << tmux->screen();
  EXPECT_EQ(tmux->sttyAfter(), tmux->sttyBefore());
  // Nothing was forwarded, not even the key that dismissed the console.
  EXPECT_EQ(tty.input(), "");
  EXPECT_TRUE(station_.openHandles().empty());
}

TEST_F(ConnectProgram, AnErrorFrameEndsTheSessionAndLaterOutputStillShows) {
  FakeTty tty(station_);
  auto tmux = start();
  // An error frame ends the session, but output sent after it is still drawn.
  ap::TtyServerMessage error;
  error.mutable_error()->set_code("tty_gone");
  error.mutable_error()->set_message("device removed");
  tty.send(error);
  tty.output("last words");
  ASSERT_TRUE(tmux->waitForText("Disconnected: the session with the station ended unexpectedly"))
      << tmux->screen();
  EXPECT_TRUE(tmux->waitForText("│last words"));
  tmux->keys({"Enter"});
  EXPECT_EQ(tmux->waitExit(), 1);
  EXPECT_TRUE(
      tmux->waitForText("tavrik: the session with the station ended unexpectedly — run "
                        "'tavrik connect' again to reconnect"))
      << tmux->screen();
  EXPECT_EQ(tty.input(), "") << "no input after the end";
}

TEST_F(ConnectProgram, ATerminateSignalStopsTheConsoleAndRestoresTheTerminal) {
  FakeTty tty(station_);
  auto tmux = start();
  const int pid = tmux->programPid();
  ASSERT_GT(pid, 0);
  // SIGTERM cancels the signals context. The program exits with status 1, restores the terminal
  // and still closes h1.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(tmux->waitExit(), 1);
  EXPECT_TRUE(tmux->waitForText("tavrik: tui: program was killed: context canceled"))
      << tmux->screen();
  EXPECT_EQ(tmux->sttyAfter(), tmux->sttyBefore());
  EXPECT_TRUE(tty.waitClosed());
  EXPECT_EQ(station_.closedHandles(), std::vector<std::string>{"h1"});
}

TEST_F(ConnectProgram, PassesWindowChangesOnUnlessTheStationFixedTheSize) {
  // Runs once with a free remote size and once with a fixed one, with a fresh fake TTY and window
  // each time.
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "free");
    FakeTty tty(station_, {.fixed = fixed});
    auto tmux = start();
    if (!fixed) {
      ASSERT_TRUE(tmux->waitForText("Remote: 98×26  Local: 98×26")) << tmux->screen();
    }
    // A 120×40 window leaves 118×36 for the remote screen.
    tmux->resize(120, 40);
    if (!fixed) {
      ASSERT_TRUE(tmux->waitForText("Remote: 118×36  Local: 118×36")) << tmux->screen();
    } else {
      ASSERT_TRUE(tmux->waitForText("Remote: 80×24  Local: 118×36")) << tmux->screen();
    }
    tmux->keys({"C-a", "q"});
    EXPECT_EQ(tmux->waitExit(), 0);
    std::string sizes;
    for (const auto& r : resizes(tty.frames())) {
      sizes += std::to_string(r.resize().size().cols()) + "x" +
               std::to_string(r.resize().size().rows()) + " ";
    }
    // Free: the first size, then the new one. Fixed: no resize frames at all.
    EXPECT_EQ(sizes, fixed ? "" : "98x26 118x36 ");
  }
}

TEST_F(ConnectProgram, WithoutAnOpenedFrameTheScreenStaysEightyByTwentyFour) {
  // Without an opened frame no remote size is shown, and the bottom border spans the 80-column
  // default.
  FakeTty tty(station_, {.opened = false, .greeting = "boot> "});
  auto tmux = start();
  ASSERT_TRUE(tmux->waitForText("│boot>"));
  tmux->type("x");
  ASSERT_TRUE(tty.waitForInput("x"));
  const std::string screen = tmux->screen();
  EXPECT_EQ(screen.find("Remote:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("╰" +
                        [] {
                          std::string s;
                          for (int i = 0; i < 80; ++i) s += "─";
                          return s;
                        }() +
                        "╯"),
            std::string::npos)
      << screen;
  tmux->keys({"C-a", "x"});
  EXPECT_EQ(tmux->waitExit(), 0);
  EXPECT_TRUE(resizes(tty.frames()).empty());
}

TEST_F(ConnectProgram, TheTerminalCursorStandsAtTheRemoteCursor) {
  FakeTty tty(station_, {.greeting = "login: "});
  auto tmux = start();
  ASSERT_TRUE(tmux->waitForText("login:"));
  // Column 7 of row 0 of the remote screen: past the border, below the
  // title bar and the top border.
  testkit::Tmux::Cursor c = tmux->cursor();
  // Polls for up to 30 seconds, since the cursor only moves once the greeting is drawn.
  for (const auto limit = std::chrono::steady_clock::now() + 30s;
       c.col != 8 && std::chrono::steady_clock::now() < limit; c = tmux->cursor()) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(c.col, 8);
  // Remote row 0 is terminal row 2, under the title bar and the top border. Remote column 7, just
  // past the 7-character "login: ", is terminal column 8, past the left border.
  EXPECT_EQ(c.row, 2);
  EXPECT_TRUE(c.visible);
  tmux->keys({"C-a", "x"});
  EXPECT_EQ(tmux->waitExit(), 0);
}

TEST_F(ConnectProgram, KeysReachTheStationAsATerminalSendsThem) {
  // echo off, so input() holds only the bytes the keys produced.
  FakeTty tty(station_, {.echo = false});
  auto tmux = start();
  tmux->keys({"Up", "Left", "F1", "F5", "F12", "Home", "End", "PPage", "NPage", "DC", "BTab",
              "C-\\", "C-]", "M-x", "Escape", "BSpace", "Tab", "C-d"});
  tmux->type("é ");
  // The usual xterm sequences: F1 is ESC O P, M-x is ESC then x, BSpace is 0x7f, and é is its two
  // UTF-8 bytes.
  const std::string want =
      "\x1b[A\x1b[D\x1bOP\x1b[15~\x1b[24~\x1b[H\x1b[F\x1b[5~\x1b[6~\x1b[3~\x1b[Z\x1c\x1d"
      "\x1bx\x1b\x7f\t\x04\xc3\xa9 ";
  EXPECT_TRUE(tty.waitForInput(want)) << testing::PrintToString(tty.input());
  tmux->keys({"C-a", "x"});
  EXPECT_EQ(tmux->waitExit(), 0) << tmux->screen();
}

TEST_F(ConnectProgram, APasteArrivesWholeAndInOrder) {
  FakeTty tty(station_, {.echo = false});
  auto tmux = start();
  std::string text;
  // 200 lines, each with a Ctrl+A, which inside a paste must pass through as data rather than
  // start a command.
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " \x01 ";
  tmux->paste(text);
  tmux->type("!");
  ASSERT_TRUE(tty.waitForInput("!"));
  // The terminal's reads may cut the paste in pieces, a frame each; what
  // the pieces carry is the text as pasted, its Ctrl+A too, and the key
  // typed after it comes last, in a frame of its own.
  std::vector<std::string> inputs;
  std::string sent;
  for (const auto& f : tty.frames()) {
    if (!f.has_input()) continue;
    inputs.push_back(f.input().data());
    sent += f.input().data();
  }
  // At least the paste and the separate frame for the "!" key.
  ASSERT_GE(inputs.size(), 2u);
  EXPECT_EQ(sent, text + "!");
  EXPECT_EQ(inputs.back(), "!");
  tmux->keys({"C-a", "x"});
  EXPECT_EQ(tmux->waitExit(), 0);
}

TEST_F(ConnectProgram, TheHelpShowsAloneAndItsClosingKeyIsNotSent) {
  FakeTty tty(station_, {.echo = false});
  auto tmux = start();
  // The help overlay replaces the whole console, bar included.
  tmux->keys({"C-a", "?"});
  ASSERT_TRUE(tmux->waitForText("Ctrl+A is the command prefix.")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("TAVRIK"), std::string::npos);
  tmux->type("z");
  ASSERT_TRUE(tmux->waitForText("Connected"));
  tmux->type("y");
  ASSERT_TRUE(tty.waitForInput("y"));
  // The "z" that closed the help was not sent, so only "y" arrived.
  EXPECT_EQ(tty.input(), "y");
  tmux->keys({"C-a", "x"});
  EXPECT_EQ(tmux->waitExit(), 0);
}

TEST_F(ConnectProgram, InsideARunbookTheControllerIsReachedStraight) {
  FakeTty tty(station_, {.greeting = "$ "});
  // TAVRIK_ENDPOINT points straight at the fake Station. The title shows that address, and the
  // cloud sees no calls.
  auto tmux = start(100, 30, {"console.tty0"}, {{"TAVRIK_ENDPOINT", station_.address()}});
  EXPECT_EQ(tmux->title(), "TAVRIK – " + station_.address() + "/console.tty0");
  tmux->keys({"C-a", "x"});
  EXPECT_EQ(tmux->waitExit(), 0);
  EXPECT_TRUE(cloud_.calls().empty());
  auto sessions = station_.callsTo(FakeTty::kOpenSession);
  ASSERT_EQ(sessions.size(), 1u);
  // With a direct endpoint the session sends no Station ID.
  EXPECT_FALSE(sessions[0].info.hasMeta("x-appliance-id"));
  EXPECT_EQ(station_.closedHandles(), std::vector<std::string>{"h1"});
}

}  // namespace
}  // namespace tavrik
