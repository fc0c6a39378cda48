// runbook logs and runbook cancel: one run's details and transcript, or the
// transcript followed live; and stopping a run that has not finished.
#pragma once

#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

struct LogsOptions {
  std::vector<std::string> args;  // the run id
  bool follow = false;
  std::string format;
};

errs::Error runRunbookLogs(const LogsOptions& o, Env& env);

struct CancelOptions {
  std::vector<std::string> args;  // the run id
  std::string format;
  bool force = false;
  std::string reason;
};

errs::Error runRunbookCancel(const CancelOptions& o, Env& env);

}  // namespace tavrik
