// Naming a pushed runbook from a command: every runbook of the organisation
// listed, the working directory's repository source preferred for a short
// slug that several sources share, and every failure made a message for
// the user.
//
//   auto rb = resolveRunbookNoVersion(env, "flash-os");
//   req.set_runbook_id(rb->runbook_id());
#pragma once

#include <string_view>
#include <utility>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/runbookslug/runbookslug.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class CloudSession;
class Env;

// One ListRunbooks request on the cloud session, its failure unwrapped
// (listAllRunbooks names the call itself).
cloudtypes::ListRunbooksCall listRunbooksCall(CloudSession& cloud);

// The owner/repo of the working directory's repository: empty outside Git
// or without the git program; err says why it could not be read.
runbookslug::RepoSource currentRepoSource(const callctx::Context& ctx);

// The runbook text names, and the reference as parsed.
errs::Result<std::pair<tavrik::v1::Runbook, runbookslug::Ref>> resolveRunbook(
    Env& env, std::string_view text);
// As resolveRunbook, for commands that work on every version.
errs::Result<tavrik::v1::Runbook> resolveRunbookNoVersion(Env& env, std::string_view text);

}  // namespace tavrik
