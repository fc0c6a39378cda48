// Closing node runs and the run: the outcome words and their ranks, and
// the rules that judge an outcome.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/task/record.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/taskstate/taskstate.h"

namespace tavrik {

// The canonical word of an outcome as typed ("skipped" gives "skip"), or
// none for a word that is not accepted.
std::optional<std::string> canonicalOutcome(const std::string& typed);
// The accepted words, sorted, joined by ", ".
std::string outcomeNames();
// "--outcome must be one of %s, not %q".
errs::Error unknownOutcome(const std::string& typed);

// The worst result among outcomes (the highest rank; "" for none), and
// whether any of them is marginal.
struct worstOutcome {
  std::string result;
  bool marginal = false;
};
worstOutcome worst(const std::map<std::string, taskstate::Outcome>& outcomes);

struct stopOpts {
  std::string outcome;  // canonical
  std::string reason;
  std::string source;  // unit, test, infrastructure or the retired dut
  std::vector<std::string> codes;
  bool marginal = false;

  // The source and the codes; changes nothing.
  [[nodiscard]] errs::Error check() const;
};

// Whether a diagnosis code is upper-case letters, digits and underscores.
bool validCode(const std::string& code);
// "diagnosis code %q must be upper-case letters, digits and underscores".
errs::Error badCode(const std::string& code);

// The node runs a stop closes, innermost first: all open ones, else the
// innermost, or none. They point into state.Open.
std::vector<taskstate::Node*> openNodes(taskstate::State& state, bool all);

// Closes the innermost node run with the options; with none open, a warning
// record. Notices go to notice.
errs::Result<std::vector<taskEvent>> doStop(taskstate::State& state, std::ostream& notice,
                                            const stopOpts& opts);

// Closes every open node run as aborted and records the end of the run with
// the given outcome (canonical; "" for the worst top-level one, else pass).
errs::Result<std::vector<taskEvent>> doEnd(taskstate::State& state, const std::string& outcome,
                                           const std::string& reason, bool marginal);

}  // namespace tavrik
