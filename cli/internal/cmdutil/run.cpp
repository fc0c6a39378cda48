#include "cli/internal/cmdutil/run.h"

#include <iostream>

#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"

namespace tavrik {

bool debugRequested(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--debug" || a == "--debug=true") return true;
  }
  return debugFromEnvironment();
}

int executeCommandLine(cmdline::Command& root, const std::vector<std::string>& args, Env& env) {
  // The framework writes its own notes (an unknown help topic) to standard
  // error unless an output writer was chosen, so the process's own stdout
  // is left unset.
  if (&env.out != &std::cout) root.setOut(&env.out);
  root.setErr(&env.err);
  root.setIn(&env.in);
  if (env.inFd >= 0) root.setInFd(env.inFd);
  root.setContext(&env);
  errs::Error err = root.execute(args);
  env.out.flush();
  if (!err) return 0;
  if (errs::Is(err, quietExit())) return env.failureStatus;
  bool debug = debugFromEnvironment();
  if (const cmdline::Flag* flag = root.persistentFlags().lookup("debug")) {
    debug = debug || flag->value->string() == "true";
  }
  reportError(env.err, err, debug);
  return env.failureStatus;
}

}  // namespace tavrik
