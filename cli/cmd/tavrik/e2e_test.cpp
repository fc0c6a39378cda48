// Runs the built binary and checks what a user sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "testing/process.h"

namespace tavrik {
namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::TempDir;

class Binary : public ::testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> extra = {}) {
    return runProgram(TAVRIK_BINARY, args, std::move(extra));
  }
  // The program started by a shell script as "$0" "$@"; the script finds
  // a folder of its own in $T.
  ProcessResult runFromShell(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"-c", script, TAVRIK_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    return runProgram("/bin/sh", words, {{"T", home_.path()}});
  }
  ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                           std::map<std::string, std::string> extra) {
    ProcessOptions opts;
    opts.env = {{"HOME", home_.path()},
                {"TAVRIK_CONFIG_DIR", home_.path() + "/config"},
                {"TZ", "UTC"},
                {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : extra) opts.env[k] = v;
    return runProcess(program, args, opts);
  }
  TempDir home_;
};

TEST_F(Binary, Version) {
  auto r = run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "tavrik version 0.11.0 (72aeeca)\n");
  EXPECT_EQ(r.err, "");
}

// libcurl and what it pulls in are loaded by the first HTTP request only,
// libarchive by the first bundle, OpenSSL by the first call of one of its functions.
TEST_F(Binary, StartsWithoutLibcurlOrOpenSSL) {
  auto r = run({"--version"}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_NE(r.out.find("libc.so.6"), std::string::npos) << r.out;
  for (const char* lib :
       {"libcurl", "libgnutls", "libkrb5", "libldap", "libssl", "libcrypto", "libarchive"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " loaded at start-up:\n" << r.out;
  }
}

// A libssl that cannot be loaded leaves the commands that do not use it
// working, and ends the first that does with one line.
TEST_F(Binary, UnloadableOpenSSL) {
  TempDir lib;
  const std::string file = lib.path() + "/libssl.so.3";
  {
    std::ofstream f(file);
    f << "not a library\n";
  }
  const std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", lib.path()}};
  auto r = run({"--version"}, env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  r = run({"help"}, env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");

  auto withKey = env;
  withKey["TAVRIK_API_KEY"] = "key";
  withKey["TAVRIK_SERVER"] = "127.0.0.1:9";
  r = run({"station", "list"}, withKey);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: cannot load OpenSSL (" + file +
                       ": file too short); install the libssl3 package\n");
}

TEST_F(Binary, RootHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("TAVRIK CLI — software access to hardware projects", 0),
              std::string::npos);
    EXPECT_EQ(r.out.rfind("Command-line tool for interacting with TAVRIK stations.\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("\n  station "), std::string::npos);
    EXPECT_NE(r.out.find("\n  completion "), std::string::npos);
    EXPECT_EQ(r.out.find("\n  shell "), std::string::npos) << "gated command listed";
    EXPECT_EQ(r.out.find("\n  bench "), std::string::npos) << "deprecated group listed";
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Binary, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"stattion"},
       "tavrik: unknown command \"stattion\" for \"tavrik\"\n\nDid you mean this?\n\tstation\n\n"},
      {{"nothingness"}, "tavrik: unknown command \"nothingness\" for \"tavrik\"\n"},
      {{"part", "show", "x"}, "tavrik: accepts 2 arg(s), received 1\n"},
      {{"unit", "info"}, "tavrik: requires at least 1 arg(s), only received 0\n"},
      {{"station", "list", "x"}, "tavrik: unknown command \"x\" for \"tavrik station list\"\n"},
      {{"runbook", "files", "a", "b", "c"}, "tavrik: accepts between 1 and 2 arg(s), received 3\n"},
      {{"session", "show"}, "tavrik: accepts 1 arg(s), received 0\n"},
      {{"station", "list", "--nope"}, "tavrik: unknown flag: --nope\n"},
      {{"uart", "console.uart0", "read", "-p", "other"},
       "tavrik: peripheral: give it after \"tavrik uart\" or with --peripheral, not both\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST_F(Binary, GroupWithUnknownWordPrintsHelp) {
  auto r = run({"station", "bogus"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Usage:\n  tavrik station [command]"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(Binary, UnbuiltVerbsSucceed) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"i2c", "mpsse.i2c0", "read"}, "tavrik i2c read: not yet implemented\n"},
      {{"rest", "api.rest0", "get", "--path", "/x"}, "tavrik rest get: not yet implemented\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// SIGPIPE at its default for the programs started meanwhile, as a shell
// gives it; a test that served a fake may have set it aside.
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &saved_);
  }
  ~DefaultSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// Output that standard output does not take fails a run that would have
// succeeded, with one line. A reader that has gone ends the program by
// SIGPIPE, as it always has, unless SIGPIPE is ignored.
TEST_F(Binary, LostOutputFailsTheRun) {
  DefaultSigpipe sigpipe;
  // Descriptor 4: the writing end of a pipe that nothing reads any more.
  const std::string readerGone = "mkfifo \"$T/fifo\" && exec 3<>\"$T/fifo\" 4>\"$T/fifo\" 3<&- && ";
  const std::vector<std::string> version = {"--version"};
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"a full disk", "\"$0\" \"$@\" >/dev/full", version, 1,
       "tavrik: write standard output: no space left on device\n"},
      {"closed", "\"$0\" \"$@\" >&-", version, 1,
       "tavrik: write standard output: bad file descriptor\n"},
      {"closed, nothing printed there",
       "\"$0\" \"$@\" >&-",
       {"i2c", "mpsse.i2c0", "read"},
       0,
       "tavrik i2c read: not yet implemented\n"},
      {"reader gone, SIGPIPE ignored", "trap '' PIPE && " + readerGone + "\"$0\" \"$@\" >&4",
       version, 1, "tavrik: write standard output: broken pipe\n"},
      {"reader gone", readerGone + "\"$0\" \"$@\" >&4", version, 128 + SIGPIPE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((home_.path() + "/fifo").c_str());
    // The shell's own exit keeps the program's status readable after a signal.
    auto r = runFromShell(c.script + "; exit $?", c.args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Binary, RetiredNames) {
  auto r = run({"bench", "use", "lab-3"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("Command \"use\" is deprecated, use 'tavrik station use' instead\n", 0), 0u)
      << r.err;

  r = run({"station", "list", "--benches", "--", "--bench"});
  EXPECT_EQ(r.err.rfind("Flag --benches has been deprecated, use --stations instead\n", 0), 0u)
      << r.err;
  EXPECT_EQ(r.err.find("--bench has"), std::string::npos);
}

TEST_F(Binary, Completion) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = run({"completion", shell});
    EXPECT_EQ(r.exitCode, 0) << shell;
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  auto r = run({"__complete", "stat"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("station\tChoose the Station commands act on\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n:4\n"), std::string::npos) << r.out;

  r = run({"__completeNoDesc", "uart", "console.uart0", "re"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("read\n"), std::string::npos) << r.out;
}

TEST_F(Binary, DebugLineForFeatureLookup) {
  auto r = run({"--help"}, {{"TAVRIK_DEBUG", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.rfind("tavrik: debug: feature lookup failed, gated commands stay hidden: ", 0),
            0u)
      << r.err;
  r = run({"--help"}, {{"TAVRIK_DEBUG", "1"}, {"TAVRIK_ENDPOINT", "127.0.0.1:9"}});
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tavrik
