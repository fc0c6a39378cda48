// The root command, the hidden bench group and the program's main flow.
#include "cli/cmd/tavrik/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cliauth/store.h"
#include "cli/internal/cmdutil/access.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/run.h"
#include "cli/internal/cmdutil/startup.h"
#include "common/pkg/errs/errnotext.h"

namespace tavrik {

namespace {

std::unique_ptr<Command> newBenchCommand() {
  auto bench = std::make_unique<Command>("bench", "Use 'controller' or 'station'");
  bench->hidden = true;
  bench->deprecated = "use 'tavrik controller' or 'tavrik station' instead";
  return bench;
}

// `org` and `auth org` are shown to system administrators only.
void hideAdminCommands(Command& root, Env& env) {
  Command* org = root.findChild("org");
  Command* auth = root.findChild("auth");
  Command* authOrg = auth != nullptr ? auth->findChild("org") : nullptr;
  if (org == nullptr && authOrg == nullptr) return;
  const bool admin = activeAccountIsSystemAdmin(env.accounts);
  if (org != nullptr) org->hidden = !admin;
  if (authOrg != nullptr) authOrg->hidden = !admin;
}

}  // namespace

namespace {

using GroupFactory = std::unique_ptr<Command> (*)(Command& bench);

struct Group {
  const char* name;
  std::vector<std::string> aliases;
  GroupFactory make;
  // The group's short help, for the root's help, which lists the groups
  // without building them (tree_test checks it against the group's own).
  const char* shortHelp;
};

// The groups in the order the root adds them. The controller and station
// groups add deprecated copies of some verbs to bench.
const std::vector<Group>& groups() {
  static const std::vector<Group> all = {
      {"connect",
       {},
       [](Command&) { return newConnectCommand(); },
       "Connect to a station peripheral's TTY interactively"},
      {"tunnel",
       {},
       [](Command&) { return newTunnelCommand(); },
       "Forward a local port to a host reachable from a station"},
      {"shell",
       {},
       [](Command&) { return newShellCommand(); },
       "Open a shell in a container on a station"},
      {"auth",
       {},
       [](Command&) { return newAuthCommand(); },
       "Manage authentication (login, logout, status)"},
      {"controller",
       {},
       [](Command& bench) { return newControllerCommand(bench); },
       "Adopt and inspect Controllers"},
      {"station",
       {},
       [](Command& bench) { return newStationCommand(bench); },
       "Choose the Station commands act on"},
      {"peripheral",
       {},
       [](Command&) { return newPeripheralCommand(); },
       "Manage peripherals on the active station"},
      {"session", {}, [](Command&) { return newSessionCommand(); }, "Manage telemetry sessions"},
      {"data", {}, [](Command&) { return newDataCommand(); }, "Query station telemetry data"},
      {"task",
       {},
       [](Command&) { return newTaskCommand(); },
       "Record the structure and results of a runbook run"},
      {"runbook",
       {},
       [](Command&) { return newRunbookCommand(); },
       "Push, run and manage runbooks"},
      {"secrets",
       {},
       [](Command&) { return newSecretsCommand(); },
       "Manage org secrets injected into runbooks as environment variables"},
      {"role",
       {"roles"},
       [](Command&) { return newRoleCommand(); },
       "List, edit and assign your organization's roles"},
      {"part",
       {"parts"},
       [](Command&) { return newPartCommand(); },
       "List and edit your organization's parts"},
      {"unit",
       {"units"},
       [](Command&) { return newUnitCommand(); },
       "List and record the units your organization tests"},
      {"user",
       {},
       [](Command&) { return newUserCommand(); },
       "Manage the people and API users in your organization"},
      {"org",
       {},
       [](Command&) { return newOrgCommand(); },
       "Manage organizations (system_admin only)"},
      {"uart", {}, [](Command&) { return newUartCommand(); }, "UART serial communication commands"},
      {"spi", {}, [](Command&) { return newSpiCommand(); }, "SPI bus communication commands"},
      {"i2c", {}, [](Command&) { return newI2cCommand(); }, "I2C bus communication commands"},
      {"gpio", {}, [](Command&) { return newGpioCommand(); }, "GPIO pin control commands"},
      {"relay", {}, [](Command&) { return newRelayCommand(); }, "Relay control commands"},
      {"wifi",
       {},
       [](Command&) { return newWifiCommand(); },
       "Drive a WiFi radio peripheral as a station"},
      {"network",
       {},
       [](Command&) { return newNetworkCommand(); },
       "Work with the Station's network interfaces and namespaces"},
      {"stepper",
       {},
       [](Command&) { return newStepperCommand(); },
       "Stepper motor control commands"},
      {"rest", {}, [](Command&) { return newRestCommand(); }, "HTTP/REST endpoint commands"},
      {"software",
       {},
       [](Command&) { return newSoftwareCommand(); },
       "Software-defined (soft) peripheral commands"},
      {"report",
       {},
       [](Command&) { return newReportCommand(); },
       "Analytics across runs: yield, step Pareto, control chart, reliability, Station failures"},
  };
  return all;
}

bool namesGroup(const Group& g, const std::string& word) {
  return word == g.name || std::find(g.aliases.begin(), g.aliases.end(), word) != g.aliases.end();
}

// The root alone, with --debug.
std::unique_ptr<Command> newRootCommand() {
  auto root = std::make_unique<Command>(
      "tavrik", "TAVRIK CLI — software access to hardware projects",
      "Command-line tool for interacting with TAVRIK stations.\n\n"
      "Authenticate and select a station, then use transport-level commands\n"
      "(uart, spi, i2c, gpio, rest) to communicate with peripherals.");
  root->version = kVersion;
  root->setGlobalNormalizationFunc(legacyFlagNames);
  root->persistentFlags().addBool(
      "debug", "", false,
      "print the underlying error detail alongside failures (same as TAVRIK_DEBUG=1)");
  return root;
}

// The root with the groups want accepts, bench among them.
std::unique_ptr<Command> buildTree(const std::function<bool(const Group&)>& want) {
  auto root = newRootCommand();
  auto bench = newBenchCommand();
  Command& benchRef = *bench;
  for (const Group& g : groups()) {
    if (!want(g)) continue;
    root->add(g.make(benchRef));
    // bench sits after the groups that fill it.
    if (std::string_view(g.name) == "station") root->add(std::move(bench));
  }
  if (bench) root->add(std::move(bench));
  hideGatedCommands(*root);
  return root;
}

// A group as the root's help lists it, its verbs not built; runnable, so
// that it counts as available like the group it stands for.
std::unique_ptr<Command> listedGroup(const Group& g) {
  auto group = std::make_unique<Command>(g.name, g.shortHelp);
  group->aliases = g.aliases;
  group->run = [](Command& cmd, const cmdline::Args&) {
    return errs::New(cmd.commandPath() + ": listed for the root's help, not built");
  };
  return group;
}

// The root with every group listed, bench among them: what its help shows.
std::unique_ptr<Command> buildListing() {
  auto root = newRootCommand();
  for (const Group& g : groups()) {
    root->add(listedGroup(g));
    if (std::string_view(g.name) == "station") root->add(newBenchCommand());
  }
  hideGatedCommands(*root);
  return root;
}

bool isDebugFlag(const std::string& w) {
  return w == "--debug" || w == "--debug=true" || w == "--debug=false";
}

// Which part of the tree a command line needs: nothing but the root for
// --version alone, the groups' names for the root's help, one group (with
// bench's sources for bench) when the first word names it, else everything
// (other help, completion, mistakes that want suggestions).
enum class Needs { Root, Listing, Group, All };

// No words but --debug, or one of help, --help and -h besides.
bool asksRootHelp(const std::vector<std::string>& args) {
  int asks = 0;
  for (const std::string& w : args) {
    if (isDebugFlag(w)) continue;
    if (w != "help" && w != "--help" && w != "-h") return false;
    ++asks;
  }
  return asks <= 1;
}

Needs treeFor(const std::vector<std::string>& args, std::string* groupWord) {
  if (asksRootHelp(args)) return Needs::Listing;
  if (listsCommands(args)) return Needs::All;
  bool version = false;
  for (const std::string& w : args) {
    if (isDebugFlag(w)) continue;
    if (w == "--version" || w == "-v") {
      version = true;
      continue;
    }
    if (!w.empty() && w[0] == '-') return Needs::All;
    for (const Group& g : groups()) {
      if (namesGroup(g, w)) {
        *groupWord = w;
        return Needs::Group;
      }
    }
    if (w == "bench") {
      *groupWord = w;
      return Needs::Group;
    }
    return Needs::All;
  }
  return version ? Needs::Root : Needs::All;
}

}  // namespace

std::unique_ptr<Command> buildRootCommand() {
  return buildTree([](const Group&) { return true; });
}

std::unique_ptr<Command> buildRootCommandFor(const std::vector<std::string>& args) {
  std::string word;
  switch (treeFor(args, &word)) {
    case Needs::Root:
      return buildTree([](const Group&) { return false; });
    case Needs::Listing:
      return buildListing();
    case Needs::Group:
      return buildTree([&word](const Group& g) {
        if (word == "bench") {
          return std::string_view(g.name) == "controller" || std::string_view(g.name) == "station";
        }
        return namesGroup(g, word);
      });
    case Needs::All:
      break;
  }
  return buildRootCommand();
}

namespace {

// Stands between a stream and its buffer, passing every write on, and keeps
// the reason of the first that failed: by the end of a run the stream's
// state says only that one did.
class WriteWatch final : public std::streambuf {
 public:
  explicit WriteWatch(std::ostream& out) : out_(out), next_(out.rdbuf()) { out_.rdbuf(this); }
  ~WriteWatch() override { out_.rdbuf(next_); }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  // Flushes what is left; none when everything written reached standard
  // output, else "write standard output: <reason>".
  errs::Error finish() {
    out_.flush();
    if (!failed_) {
      // Closing a copy runs the file's flush, where a file system such as
      // NFS reports a write-back that failed; the descriptor itself stays
      // open to the end of the process.
      const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0 && ::close(copy) != 0 && errno != EINTR) note();
    }
    if (!failed_) return {};
    return errs::New("write standard output: " +
                     (errno_ != 0 ? errs::ErrnoText(errno_) : std::string("write failed")));
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    }
    errno = 0;
    if (traits_type::eq_int_type(next_->sputc(traits_type::to_char_type(c)), traits_type::eof())) {
      note();
      return traits_type::eof();
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    errno = 0;
    const std::streamsize put = next_->sputn(s, n);
    if (put < n) note();
    return put;
  }
  int sync() override {
    errno = 0;
    if (next_->pubsync() == 0) return 0;
    note();
    return -1;
  }

 private:
  void note() {
    if (failed_) return;
    failed_ = true;
    errno_ = errno;
  }

  std::ostream& out_;
  std::streambuf* const next_;
  bool failed_ = false;
  int errno_ = 0;
};

// Runs the words on the tree they need, left in *tree for the caller.
int runTree(const std::vector<std::string>& args, Env& env, std::unique_ptr<Command>* tree) {
  cliauth::ScopedReadCache readOnce;
  *tree = buildRootCommandFor(args);
  Command& root = **tree;
  hideAdminCommands(root, env);
  warnLegacyFlags(env.err, args);
  auto rewritten = rewritePeripheralArgs(root, args);
  if (!rewritten) {
    reportError(env.err, rewritten.error(), debugRequested(args));
    return 1;
  }
  if (listsCommands(args)) revealEnabledFeatureCommands(root, env, debugRequested(args));
  return executeCommandLine(root, *rewritten, env);
}

}  // namespace

int runWithEnv(const std::vector<std::string>& args, Env& env) {
  std::unique_ptr<Command> tree;
  return runTree(args, env, &tree);
}

int runMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            std::istream& in) {
  // The process ends right after: the tree and the environment are left to
  // it rather than taken apart piece by piece.
  static std::unique_ptr<Command> tree;
  static std::unique_ptr<Env> env;
  WriteWatch watch(out);
  env = processEnv(out, err, in);
  int status = runTree(args, *env, &tree);
  // Output that was lost fails a run that would have succeeded; a run that
  // failed has said why already.
  if (errs::Error lost = watch.finish(); lost && status == 0) {
    reportError(err, lost, debugRequested(args));
    status = 1;
  }
  return status;
}

}  // namespace tavrik
