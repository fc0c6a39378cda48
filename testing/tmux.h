// A program in a real terminal: a tmux server of its own with one pane of a
// given size running the program, driven by keys and read back as the pane
// shows it. The program runs under a shell that records the terminal's
// settings (stty -g) before and after it and its exit status; the pane
// stays open afterwards so the screen it left can be read.
//
//   testkit::Tmux tmux({TAVRIK_BINARY, "connect", "console.tty0"}, env, 100, 30);
//   ASSERT_TRUE(tmux.waitForText("Connected"));
//   tmux.keys({"C-a", "x"});
//   EXPECT_EQ(tmux.waitExit(), 0);
//   EXPECT_EQ(tmux.sttyBefore(), tmux.sttyAfter());
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.h"

namespace testkit {

class Tmux {
 public:
  // env is the whole environment of the program (nothing else is inherited).
  Tmux(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
       int cols, int rows);
  // Stops the server and with it the program.
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool started() const { return started_; }

  // The pane's text, one line per row, trailing blanks cut; with escapes
  // for colours and attributes (capture-pane -e).
  std::string screen(bool escapes = false) const;
  // Waits until the pane shows needle; false on time-out.
  bool waitForText(const std::string& needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until the pane no longer shows needle.
  bool waitForNoText(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // tmux key names ("C-a", "Enter", "Up", "F5") sent one by one.
  void keys(const std::vector<std::string>& names) const;
  // Text typed as it stands.
  void type(const std::string& text) const;
  // Text pasted as a terminal pastes: with bracketed-paste marks when the
  // program asked for them.
  void paste(const std::string& text) const;
  // The pane's title (set by the program's OSC 2) and cursor.
  std::string title() const;
  struct Cursor {
    int col = 0, row = 0;
    bool visible = false;
  };
  Cursor cursor() const;
  // Resizes the window and with it the pane.
  void resize(int cols, int rows) const;
  // The pid of the program once it runs; 0 before.
  int programPid(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Waits for the program to end: its exit status, -1 on time-out.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  std::string sttyBefore() const;
  std::string sttyAfter() const;

  // One tmux command on this server; its standard output.
  std::string run(const std::vector<std::string>& args) const;

 private:
  std::string file(const std::string& name) const;

  testing_support::TempDir dir_;
  std::string socket_;
  std::map<std::string, std::string> env_;
  bool started_ = false;
};

}  // namespace testkit
