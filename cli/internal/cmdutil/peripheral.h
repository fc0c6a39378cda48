// The peripheral a verb of a peripheral group acts on: the group's
// --peripheral flag, also given as the word after the group's name.
#pragma once

#include <string>

#include "cli/internal/cmdline/cmdline.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;
class FlagBinder;

// What a peripheral verb reads from its group: the peripheral and the
// Station; and from the root, whether debug lines are asked for.
struct PeripheralTarget {
  std::string peripheral;
  std::string station;
  bool debug = false;
};
// Binds the group's persistent --peripheral and --station and the root's
// --debug into target.
void bindPeripheralTarget(FlagBinder& f, PeripheralTarget& target);

// Adds the persistent --peripheral/-p flag and the peripheral-group mark.
void addPeripheralFlag(cmdline::Command& group, const std::string& exampleLocation);
// The verb's --peripheral value; empty fails, naming how to give it.
errs::Result<std::string> peripheralLocation(const std::string& location, const Env& env);

}  // namespace tavrik
