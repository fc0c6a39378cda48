// The root command and the program's main flow.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmdline/cmdline.h"

namespace tavrik {

class Env;

// The whole tree: the root with --debug, every group and the hidden bench group.
std::unique_ptr<cmdline::Command> buildRootCommand();
// The part of the tree the command line needs: one group when its first
// word names one, the root alone for --version, the groups unbuilt (names
// and short help) for the root's help, else the whole tree.
std::unique_ptr<cmdline::Command> buildRootCommandFor(const std::vector<std::string>& args);

// The program run with env; returns the exit status.
int runWithEnv(const std::vector<std::string>& args, Env& env);

// The program on the process's streams, terminal, clock and signals.
int runMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            std::istream& in);

}  // namespace tavrik
