// The root command, the hidden bench group and the program's main flow.
#include "cli/cmd/tavrik/root.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cliauth/store.h"
#include "cli/internal/cmdutil/access.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/run.h"
#include "cli/internal/cmdutil/startup.h"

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
};

// The groups in the order the root adds them. The controller and station
// groups add deprecated copies of some verbs to bench.
const std::vector<Group>& groups() {
  static const std::vector<Group> all = {
      {"connect", {}, [](Command&) { return newConnectCommand(); }},
      {"tunnel", {}, [](Command&) { return newTunnelCommand(); }},
      {"shell", {}, [](Command&) { return newShellCommand(); }},
      {"auth", {}, [](Command&) { return newAuthCommand(); }},
      {"controller", {}, [](Command& bench) { return newControllerCommand(bench); }},
      {"station", {}, [](Command& bench) { return newStationCommand(bench); }},
      {"peripheral", {}, [](Command&) { return newPeripheralCommand(); }},
      {"session", {}, [](Command&) { return newSessionCommand(); }},
      {"data", {}, [](Command&) { return newDataCommand(); }},
      {"task", {}, [](Command&) { return newTaskCommand(); }},
      {"runbook", {}, [](Command&) { return newRunbookCommand(); }},
      {"secrets", {}, [](Command&) { return newSecretsCommand(); }},
      {"role", {"roles"}, [](Command&) { return newRoleCommand(); }},
      {"part", {"parts"}, [](Command&) { return newPartCommand(); }},
      {"unit", {"units"}, [](Command&) { return newUnitCommand(); }},
      {"user", {}, [](Command&) { return newUserCommand(); }},
      {"org", {}, [](Command&) { return newOrgCommand(); }},
      {"uart", {}, [](Command&) { return newUartCommand(); }},
      {"spi", {}, [](Command&) { return newSpiCommand(); }},
      {"i2c", {}, [](Command&) { return newI2cCommand(); }},
      {"gpio", {}, [](Command&) { return newGpioCommand(); }},
      {"relay", {}, [](Command&) { return newRelayCommand(); }},
      {"wifi", {}, [](Command&) { return newWifiCommand(); }},
      {"network", {}, [](Command&) { return newNetworkCommand(); }},
      {"stepper", {}, [](Command&) { return newStepperCommand(); }},
      {"rest", {}, [](Command&) { return newRestCommand(); }},
      {"software", {}, [](Command&) { return newSoftwareCommand(); }},
      {"report", {}, [](Command&) { return newReportCommand(); }},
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

// Which part of the tree a command line needs: nothing but the root for
// --version alone, one group (with bench's sources for bench) when the
// first word names it, else everything (help, completion, listings,
// mistakes that want suggestions).
enum class Needs { Root, Group, All };

Needs treeFor(const std::vector<std::string>& args, std::string* groupWord) {
  if (listsCommands(args)) return Needs::All;
  bool version = false;
  for (const std::string& w : args) {
    if (w == "--debug" || w == "--debug=true" || w == "--debug=false") continue;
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
  env = processEnv(out, err, in);
  return runTree(args, *env, &tree);
}

}  // namespace tavrik
