// Start-up: the command line's preparation before the framework parses it.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/internal/cmdline/cmdline.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

inline constexpr const char* kVersion = "0.11.0 (72aeeca)";
inline constexpr const char* kPeripheralGroupAnnotation = "tavrik/peripheral-group";

// Retired flag names.
std::string renameBench(const std::string& name, const std::string& word);
bool hasFlag(const cmdline::FlagSet& set, const std::string& name);
std::string legacyFlagNames(const cmdline::FlagSet& set, const std::string& name);
void warnLegacyFlags(std::ostream& w, const std::vector<std::string>& args);

// The peripheral word after a group name becomes --peripheral.
cmdline::Flag* lookupFlag(const cmdline::FlagSet& set, const std::string& word);
cmdline::Command* findChild(const cmdline::Command& cmd, const std::string& word);
errs::Result<std::vector<std::string>> rewritePeripheralArgs(const cmdline::Command& root,
                                                             const std::vector<std::string>& words);

// Feature-gated commands.
struct GatedCommand {
  std::vector<std::string> path;  // below the root
  int feature;                    // tavrik.v1.Feature value
};
const std::vector<GatedCommand>& gatedCommands();
void hideGatedCommands(cmdline::Command& root);
bool listsCommands(const std::vector<std::string>& args);
// The organisation's enabled features (3 s at most).
errs::Result<std::vector<int>> myFeatures(Env& env);
// Reveals the gated commands whose feature is enabled; a failed lookup
// leaves them hidden (a debug line says why).
void revealEnabledFeatureCommands(cmdline::Command& root, Env& env, bool debug);

}  // namespace tavrik
