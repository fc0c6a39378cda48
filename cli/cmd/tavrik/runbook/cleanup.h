// runbook delete and runbook merge: removing versions, archiving runbooks
// and moving one runbook's runs to another. Each asks the service for a dry
// run first, puts what it reported to the user, then repeats the request.
#pragma once

#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

struct RunbookDeleteOptions {
  std::vector<std::string> args;
  std::string format;
  bool force = false;
  std::string source;
  std::string version;
};

struct RunbookMergeOptions {
  std::vector<std::string> args;
  std::string format;
  bool force = false;
};

errs::Error runRunbookDelete(const RunbookDeleteOptions& o, Env& env);
errs::Error runRunbookMerge(const RunbookMergeOptions& o, Env& env);

}  // namespace tavrik
