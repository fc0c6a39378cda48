// runbook run: one run of a pushed runbook version, or of the working
// tree's manifest as a development run, started on a Station with its
// inputs; then the wait while the cloud copies the run's files onto the
// Station.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/clock/clock.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/v1/types.pb.h"

namespace tavrik {

class Env;

struct RunOptions {
  std::vector<std::string> args;
  std::string format;
  std::string station;
  std::vector<std::string> input;
  std::string inputParams;
  bool follow = false;
  bool localPath = false;
  std::string source;
  // Given on the command line, even empty: both at once are refused.
  bool inputGiven = false;
  bool inputParamsGiven = false;
  bool debug = false;
};

errs::Error runRunbookRun(const RunOptions& o, Env& env);

// Whether the argument names a manifest file rather than a runbook.
bool isManifestArg(const std::string& arg);

// Prints the copy of a run's files onto the Station as it goes: a line as
// each file starts, one per tenth of its bytes, and a notice when it stalls.
class copyPrinter {
 public:
  explicit copyPrinter(std::ostream& w) : w_(w) {}
  // One look at the run's copy record (none: nothing to show).
  void observe(const tavrik::v1::RunbookRunCopy* copy);

 private:
  std::ostream& w_;
  std::string filename_;
  uint32_t index_ = 0;
  uint64_t tenth_ = 0;
  bool stalled_ = false;
};

// The copy wait's view of the cloud: a run read by its id.
using runReader = std::function<errs::Result<tavrik::v1::RunbookRun>(const std::string& runID)>;

// The run as first seen out of the copying status, reading it every
// second while the cloud copies its files; at once when it is not copying.
// Fails only when ctx ends. debug: a failed read is shown before the next try.
errs::Result<tavrik::v1::RunbookRun> awaitCopy(const callctx::Context& ctx, Clock& clock,
                                               const runReader& read,
                                               const tavrik::v1::RunbookRun& run, std::ostream& w,
                                               bool debug);

// "  link:    <web_url>" when the run has an address.
void printRunLink(std::ostream& w, const tavrik::v1::RunbookRun& run);

}  // namespace tavrik
