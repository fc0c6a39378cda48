// Runbook references resolved for a command: every runbook of the
// organisation listed over the run's cloud session, the working
// directory's repository preferred for a short slug that several sources
// share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/runbookslug/runbookslug.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class CloudSession;
class Env;

// One ListRunbooks request over the session; a failure is the call's own
// (listAllRunbooks names the call).
cloudtypes::ListRunbooksCall listRunbooksCall(CloudSession& cloud);

// The owner/repo of the working directory's repository: empty outside one
// or without git; inside one, the origin remote's source or why it could
// not be read.
runbookslug::RepoSource currentRepoSource(const callctx::Context& ctx);

// A runbook made before bundles: its source is "legacy".
bool isPushedRunbook(const tavrik::v1::Runbook& rb);

errs::Result<std::pair<tavrik::v1::Runbook, runbookslug::Ref>> resolveRunbook(
    Env& env, std::string_view text);
// For commands that work on every version: a reference with a version fails.
errs::Result<tavrik::v1::Runbook> resolveRunbookNoVersion(Env& env, std::string_view text);
// A runbook id: a UUID as it stands, with no call; any other text resolved
// as resolveRunbookNoVersion resolves it.
errs::Result<std::string> resolveRunbookID(Env& env, std::string_view text);

}  // namespace tavrik
