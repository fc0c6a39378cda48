/*
 * Runs a command inside a private tmux server so tests can drive it as a terminal user would. The
 * constructor starts the server on a socket in its own temporary directory, with a shell wrapper
 * that writes the program's pid, stty settings and exit status into that directory. Every later
 * call is one tmux command through run() against that socket, and the wait methods poll the pane
 * or those files until a deadline. The destructor kills the server, which ends the program too.
 */
#include "testing/tmux.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace testkit {

namespace {

constexpr char kTmux[] = "/usr/bin/tmux";

// Wraps s in single quotes, turning each quote into '\'' (close, escaped quote, reopen); for
// example it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// pred is tried at least once, even with a zero timeout, then every 20 ms until it holds or the
// deadline passes.
template <class Pred>
bool poll(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

Tmux::Tmux(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
           int cols, int rows)
    : socket_(dir_.path() + "/tmux.sock"), env_(env) {
  // The wrapper needs sh, stty, mv and sleep, and env_ is the whole environment.
  if (!env_.count("PATH")) env_["PATH"] = "/usr/bin:/bin";
  // Keeps an outer tmux session's variable out of this server and the program.
  env_.erase("TMUX");
  std::string cmd;
  // Each word gets a leading space, so "exec" + cmd gives exec 'prog' 'arg'.
  for (const auto& word : command) cmd += " " + shellQuote(word);
  const std::string& d = dir_.path();
  // The program's pid, the settings around it and its status; then the
  // pane stays so that its screen can be read.
  const std::string script = "stty -g > " + shellQuote(d + "/before") + "; echo $$ > " +
                             shellQuote(d + "/pid") + "; exec" + cmd + "";
  // Exec in the inner shell makes the recorded pid the program's own. The status goes to a
  // temporary file and is moved into place only after the after settings are written, so once
  // status exists it holds a whole number and after is ready.
  const std::string wrapper = "sh -c " + shellQuote(script) + "; echo $? > " +
                              shellQuote(d + "/status.tmp") + "; stty -g > " +
                              shellQuote(d + "/after") + "; mv " + shellQuote(d + "/status.tmp") +
                              " " + shellQuote(d + "/status") + "; exec sleep 3600";
  testing_support::ProcessOptions opts;
  opts.env = env_;
  opts.timeout = std::chrono::seconds(30);
  // -f /dev/null keeps any user configuration out; -d starts the session without attaching.
  auto r = testing_support::runProcess(kTmux,
                                       {"-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x",
                                        std::to_string(cols), "-y", std::to_string(rows), wrapper},
                                       opts);
  started_ = r.exitCode == 0;
  // Turning the status line off stops it from taking a row from the pane.
  if (started_) run({"set-option", "-g", "status", "off"});
  if (started_) resize(cols, rows);
}

// Runs even when the server never started; the result is ignored.
Tmux::~Tmux() {
  testing_support::ProcessOptions opts;
  opts.env = env_;
  opts.timeout = std::chrono::seconds(30);
  (void)testing_support::runProcess(kTmux, {"-S", socket_, "kill-server"}, opts);
}

std::string Tmux::run(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-S", socket_};
  all.insert(all.end(), args.begin(), args.end());
  testing_support::ProcessOptions opts;
  opts.env = env_;
  opts.timeout = std::chrono::seconds(30);
  // Only standard output is returned; the exit code is dropped.
  return testing_support::runProcess(kTmux, all, opts).out;
}

std::string Tmux::screen(bool escapes) const {
  std::vector<std::string> args = {"capture-pane", "-p"};
  if (escapes) args.push_back("-e");
  return run(args);
}

bool Tmux::waitForText(const std::string& needle, std::chrono::milliseconds timeout) const {
  // Every check runs a whole capture-pane.
  return poll([&] { return screen().find(needle) != std::string::npos; }, timeout);
}

bool Tmux::waitForNoText(const std::string& needle, std::chrono::milliseconds timeout) const {
  return poll([&] { return screen().find(needle) == std::string::npos; }, timeout);
}

void Tmux::keys(const std::vector<std::string>& names) const {
  // One send-keys per name, so each is looked up as a tmux key name.
  for (const auto& name : names) run({"send-keys", name});
}

// -l sends the text literally, so "Enter" arrives as five letters.
void Tmux::type(const std::string& text) const { run({"send-keys", "-l", text}); }

void Tmux::paste(const std::string& text) const {
  // "--" stops text beginning with '-' being read as an option.
  run({"set-buffer", "--", text});
  // -r keeps line feeds as they are instead of turning them into carriage returns.
  run({"paste-buffer", "-p", "-r"});
}

std::string Tmux::title() const {
  std::string t = run({"display-message", "-p", "#{pane_title}"});
  // display-message -p ends its output with a newline.
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

Tmux::Cursor Tmux::cursor() const {
  std::istringstream in(run({"display-message", "-p", "#{cursor_x} #{cursor_y} #{cursor_flag}"}));
  Cursor c;
  int flag = 0;
  in >> c.col >> c.row >> flag;
  c.visible = flag != 0;
  return c;
}

void Tmux::resize(int cols, int rows) const {
  run({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

int Tmux::programPid(std::chrono::milliseconds timeout) const {
  int pid = 0;
  poll(
      [&] {
        std::istringstream in(file("pid"));
        // A pid file that exists but is still empty fails to parse, so polling goes on.
        return static_cast<bool>(in >> pid);
      },
      timeout);
  return pid;
}

int Tmux::waitExit(std::chrono::milliseconds timeout) const {
  int status = -1;
  poll(
      [&] {
        std::istringstream in(file("status"));
        // The status is the shell's $?, so a program killed by a signal reports 128 plus that
        // signal.
        return static_cast<bool>(in >> status);
      },
      timeout);
  return status;
}

std::string Tmux::sttyBefore() const { return file("before"); }
std::string Tmux::sttyAfter() const { return file("after"); }

std::string Tmux::file(const std::string& name) const {
  std::ifstream in(dir_.path() + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  // A file that is missing gives an empty string.
  return s.str();
}

}  // namespace testkit
