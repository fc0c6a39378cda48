// The root command, the hidden bench group and the program's main flow.
#include "cli/cmd/tavrik/root.h"

#include "cli/cmd/tavrik/groups.h"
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
  const bool admin = activeAccountIsSystemAdmin(env.accounts);
  if (Command* org = root.findChild("org")) org->hidden = !admin;
  if (Command* auth = root.findChild("auth")) {
    if (Command* org = auth->findChild("org")) org->hidden = !admin;
  }
}

}  // namespace

std::unique_ptr<Command> buildRootCommand() {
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

  auto bench = newBenchCommand();
  Command& benchRef = *bench;
  root->add(newConnectCommand());
  root->add(newTunnelCommand());
  root->add(newShellCommand());
  root->add(newAuthCommand());
  root->add(newControllerCommand(benchRef));
  root->add(newStationCommand(benchRef));
  root->add(std::move(bench));
  root->add(newPeripheralCommand());
  root->add(newSessionCommand());
  root->add(newDataCommand());
  root->add(newTaskCommand());
  root->add(newRunbookCommand());
  root->add(newSecretsCommand());
  root->add(newRoleCommand());
  root->add(newPartCommand());
  root->add(newUnitCommand());
  root->add(newUserCommand());
  root->add(newOrgCommand());
  root->add(newUartCommand());
  root->add(newSpiCommand());
  root->add(newI2cCommand());
  root->add(newGpioCommand());
  root->add(newRelayCommand());
  root->add(newWifiCommand());
  root->add(newNetworkCommand());
  root->add(newStepperCommand());
  root->add(newRestCommand());
  root->add(newSoftwareCommand());
  root->add(newReportCommand());
  hideGatedCommands(*root);
  return root;
}

int runWithEnv(const std::vector<std::string>& args, Env& env) {
  auto root = buildRootCommand();
  hideAdminCommands(*root, env);
  warnLegacyFlags(env.err, args);
  auto rewritten = rewritePeripheralArgs(*root, args);
  if (!rewritten) {
    reportError(env.err, rewritten.error(), debugRequested(args));
    return 1;
  }
  if (listsCommands(args)) revealEnabledFeatureCommands(*root, env, debugRequested(args));
  return executeCommandLine(*root, *rewritten, env);
}

int runMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            std::istream& in) {
  auto env = processEnv(out, err, in);
  return runWithEnv(args, *env);
}

}  // namespace tavrik
