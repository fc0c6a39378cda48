// runbook push: the working tree's manifests, and the files they list as one
// bundle, published to the cloud as <source>/<slug>@<version>.
#pragma once

#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

struct PushOptions {
  std::vector<std::string> args;
  std::string format;
  bool production = false;
  bool productionGiven = false;  // --production=false demotes; no flag leaves the mark alone
  std::string source;
  std::string version;
};

errs::Error runRunbookPush(const PushOptions& o, Env& env);

}  // namespace tavrik
