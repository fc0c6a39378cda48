// The root command, the hidden bench group and the program's main flow.
#include <iostream>

#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/errors.h"
#include "cli/cmd/tavrik/output.h"
#include "cli/cmd/tavrik/startup.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

errs::Error notBuiltYet(Command& cmd, const Args&) {
  return errs::User(cmd.commandPath() + ": not built yet");
}

std::unique_ptr<Command> newVerb(std::string use, std::string shortHelp, std::string longHelp,
                                 cmdline::ArgsRule rule) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(shortHelp), std::move(longHelp));
  cmd->args = std::move(rule);
  cmd->run = notBuiltYet;
  return cmd;
}

std::unique_ptr<Command> newVerbWithFormat(std::string use, std::string shortHelp,
                                           std::string longHelp, cmdline::ArgsRule rule) {
  auto cmd = newVerb(std::move(use), std::move(shortHelp), std::move(longHelp), std::move(rule));
  addFormatFlag(*cmd);
  return cmd;
}

std::unique_ptr<Command> deprecatedAlias(Command& cmd, const std::string& path) {
  auto copy = std::make_unique<Command>(cmd.use, cmd.shortHelp);
  copy->args = cmd.args;
  copy->run = cmd.run;
  copy->deprecated = "use '" + path + "' instead";
  for (const auto& flag : cmd.flags().flags()) {
    if (copy->flags().lookupExact(flag->name) == nullptr) copy->flags().addFlag(flag);
  }
  return copy;
}

namespace {

std::unique_ptr<Command> newBenchCommand() {
  auto bench = std::make_unique<Command>("bench", "Use 'controller' or 'station'");
  bench->hidden = true;
  bench->deprecated = "use 'tavrik controller' or 'tavrik station' instead";
  return bench;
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
  std::weak_ptr<cmdline::Flag> debug = root->persistentFlags().shared("debug");
  setDebugFlagSource([debug] {
    auto flag = debug.lock();
    return flag && flag->value && flag->value->string() == "true";
  });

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

int runMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            std::istream& in) {
  auto root = buildRootCommand();
  // The framework writes its own notes (an unknown help topic) to standard
  // error unless an output writer was chosen, so the process's own stdout
  // is left unset.
  if (&out != &std::cout) root->setOut(&out);
  root->setErr(&err);
  root->setIn(&in);

  warnLegacyFlags(err, args);
  auto rewritten = rewritePeripheralArgs(*root, args);
  if (!rewritten) {
    reportError(err, rewritten.error());
    return 1;
  }
  if (listsCommands(args)) revealEnabledFeatureCommands(*root, args, err);
  if (auto e = root->execute(*rewritten)) {
    out.flush();
    reportError(err, e);
    return 1;
  }
  out.flush();
  return 0;
}

}  // namespace tavrik
