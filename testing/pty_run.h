// A program run on a pseudo-terminal of a given size: its standard input,
// output and error are all the terminal, so its output arrives as one
// stream. For tests of what only a terminal shows: prompts, fitted tables,
// signals while a command waits.
//
//   testkit::PtyRun pty(TAVRIK_BINARY, {"station", "list"}, env, 80);
//   ASSERT_TRUE(pty.readUntil("lab-3"));
//   kill(pty.pid(), SIGINT);
//   EXPECT_EQ(pty.finish(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testkit {

class PtyRun {
 public:
  // Starts program with args and exactly the environment env.
  PtyRun(const std::string& program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env, unsigned short cols);
  // Kills the program when it has not been reaped.
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads until the output holds needle; false at the end of output or on time-out.
  bool readUntil(const std::string& needle,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Types text at the terminal.
  void type(const std::string& text);
  // Reads to the end and gives the exit status (-1 when killed or on time-out).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything the terminal showed, with "\r\n" read as "\n".
  std::string output() const;

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string output_;
};

}  // namespace testkit
