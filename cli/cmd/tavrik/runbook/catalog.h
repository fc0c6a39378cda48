// runbook list and runbook show: the organisation's runbook catalogue, and
// one runbook with its versions and manifest, or the definition of a
// runbook made before bundles.
#pragma once

#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

struct RunbookListOptions {
  std::string format;
  std::vector<std::string> labels;
  bool archived = false;
};

struct RunbookShowOptions {
  std::vector<std::string> args;
  std::string format;  // text, plain or json
};

errs::Error runRunbookList(const RunbookListOptions& o, Env& env);
errs::Error runRunbookShow(const RunbookShowOptions& o, Env& env);

}  // namespace tavrik
