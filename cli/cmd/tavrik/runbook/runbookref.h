// Runbook references as the runbook verbs resolve them: the organisation's
// runbook list over the run's cloud session, and the working directory's
// repository source that settles a short slug several sources share.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/runbookslug/runbookslug.h"
#include "common/pkg/cloudtypes/cloudtypes.h"

namespace tavrik {

class Env;

// One ListRunbooks call on env's cloud session, its failure unwrapped (the
// listing names the call itself).
cloudtypes::ListRunbooksCall runbookLister(Env& env);

// The owner/repo of the working directory's repository; empty outside one
// or without git. err says why the source could not be read.
runbookslug::RepoSource currentRepoSource(const callctx::Context& ctx);

// resolveRunbookID with the list and the repository source above.
errs::Result<std::string> resolveRunbookID(Env& env, std::string_view text);

}  // namespace tavrik
