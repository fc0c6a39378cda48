// Running a command line against a tree: the framework's streams set to
// the environment's, the handler run, a failure printed as one line.
#pragma once

#include <string>
#include <vector>

#include "cli/internal/cmdline/cmdline.h"

namespace tavrik {

class Env;

// Parses and runs args on root with env; returns the exit status: 0, else
// env.failureStatus (1 unless the handler chose another).
// A failure is printed on env.err as "tavrik: <line>", with a debug line
// when --debug or TAVRIK_DEBUG asks for it.
int executeCommandLine(cmdline::Command& root, const std::vector<std::string>& args, Env& env);

// Whether --debug is on the command line (before it is parsed) or
// TAVRIK_DEBUG asks for debug lines.
bool debugRequested(const std::vector<std::string>& args);

}  // namespace tavrik
