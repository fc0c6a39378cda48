// Commands revealed only to organisations with their feature.
#include <cstdlib>
#include <ostream>

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/startup.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

// Feature number the cloud reports for the container shell. It gates the "shell" command in the
// table below.
constexpr int kFeatureContainerShell = 2;

// Walks the command tree one word at a time. An unknown word anywhere gives null, so a gated path
// missing from the tree is skipped.
cmdline::Command* findPath(cmdline::Command& root, const std::vector<std::string>& path) {
  cmdline::Command* cmd = &root;
  for (const auto& word : path) {
    cmd = cmd->findChild(word);
    if (cmd == nullptr) return nullptr;
  }
  return cmd;
}

}  // namespace

const std::vector<GatedCommand>& gatedCommands() {
  static const std::vector<GatedCommand> table = {{{"shell"}, kFeatureContainerShell}};
  return table;
}

// Hides every gated command up front. revealEnabledFeatureCommands can unhide those the
// organisation has later.
void hideGatedCommands(cmdline::Command& root) {
  for (const auto& gated : gatedCommands()) {
    if (auto* cmd = findPath(root, gated.path)) cmd->hidden = true;
  }
}

// True for runs that list or complete commands: no arguments, a first word of help or a completion
// verb, or -h/--help anywhere.
bool listsCommands(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  const std::string& first = args[0];
  if (first == "help" || first == "completion" || first == "__complete" ||
      first == "__completeNoDesc") {
    return true;
  }
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

// The lookup waits at most featureLookupTimeout, so help and completion are not held up long by a
// slow cloud.
errs::Result<std::vector<int>> myFeatures(Env& env) {
  tavrik::v1::ListMyFeaturesResponse resp;
  if (auto err =
          env.cloud().call("ListMyFeatures", &tavrik::v1::AdminService::Stub::ListMyFeatures,
                           tavrik::v1::ListMyFeaturesRequest(), &resp, env.featureLookupTimeout)) {
    return err;
  }
  return std::vector<int>(resp.enabled().begin(), resp.enabled().end());
}

void revealEnabledFeatureCommands(cmdline::Command& root, Env& env, bool debug) {
  // With TAVRIK_ENDPOINT set, no lookup is made and gated commands stay hidden.
  if (!Env::var("TAVRIK_ENDPOINT").empty()) return;
  auto features = myFeatures(env);
  // A failed lookup leaves the gated commands hidden. The reason is printed only in debug.
  if (!features) {
    if (debug) {
      env.err << "tavrik: debug: feature lookup failed, gated commands stay hidden: "
              << features.error().text() << "\n";
    }
    return;
  }
  for (const auto& gated : gatedCommands()) {
    // A command is shown when any enabled feature matches its gate. A repeated feature just clears
    // hidden again.
    for (int f : *features) {
      if (f != gated.feature) continue;
      if (auto* cmd = findPath(root, gated.path)) cmd->hidden = false;
    }
  }
}

}  // namespace tavrik
