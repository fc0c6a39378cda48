// Commands revealed only to organisations with their feature.
#include <cstdlib>
#include <ostream>

#include "cli/cmd/tavrik/connection.h"
#include "cli/cmd/tavrik/errors.h"
#include "cli/cmd/tavrik/startup.h"

namespace tavrik {

namespace {

constexpr int kFeatureContainerShell = 2;

// Walks down from root one word at a time. It returns null as soon as a word has no matching
// child, so a tree without the gated path is left untouched. An empty path returns root itself.
cmdline::Command* findPath(cmdline::Command& root, const std::vector<std::string>& path) {
  cmdline::Command* cmd = &root;
  for (const auto& word : path) {
    cmd = cmd->findChild(word);
    if (cmd == nullptr) return nullptr;
  }
  return cmd;
}

// The function-local static is empty until setFeatureLookup installs a lookup. While one is
// installed, myFeatures calls it instead of contacting the API.
FeatureLookup& featureLookup() {
  static FeatureLookup lookup;
  return lookup;
}

}  // namespace

// Each entry pairs a command path with the feature number whose presence reveals it.
const std::vector<GatedCommand>& gatedCommands() {
  static const std::vector<GatedCommand> table = {{{"shell"}, kFeatureContainerShell}};
  return table;
}

// Sets hidden on every gated command the tree contains. revealEnabledFeatureCommands later clears
// the flag only for commands whose feature the organisation has.
void hideGatedCommands(cmdline::Command& root) {
  for (const auto& gated : gatedCommands()) {
    if (auto* cmd = findPath(root, gated.path)) cmd->hidden = true;
  }
}

// True when the invocation lists commands: no arguments at all, a help or completion command as
// the first word, or -h or --help anywhere. For example, {"gpio","--help"} gives true and
// {"gpio","read"} gives false.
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

// Moving in an empty lookup sends myFeatures back to the API call.
void setFeatureLookup(FeatureLookup lookup) { featureLookup() = std::move(lookup); }

// An installed lookup wins. Otherwise this asks AdminService.ListMyFeatures with a 3-second
// timeout. A connection error is returned unchanged, while a call error is prefixed with
// "ListMyFeatures: ".
errs::Result<std::vector<int>> myFeatures() {
  if (auto& lookup = featureLookup()) return lookup();
  auto conn = requireAPIConn();
  if (!conn) return conn.error();
  auto client = tavrik::v1::AdminService::NewStub(conn->channel);
  tavrik::v1::ListMyFeaturesResponse resp;
  auto ctx = authCtx(callctx::Context().withTimeout(std::chrono::seconds(3)), conn->token);
  auto err = callctx::call(ctx, [&](grpc::ClientContext* cc) {
    return client->ListMyFeatures(cc, tavrik::v1::ListMyFeaturesRequest(), &resp);
  });
  if (err) return errs::Wrap("ListMyFeatures: ", err);
  return std::vector<int>(resp.enabled().begin(), resp.enabled().end());
}

void revealEnabledFeatureCommands(cmdline::Command& root, const std::vector<std::string>& args,
                                  std::ostream& err) {
  const char* endpoint = std::getenv("TAVRIK_ENDPOINT");
  // A non-empty TAVRIK_ENDPOINT returns before any lookup, so gated commands keep whatever hidden
  // state they already have.
  if (endpoint != nullptr && *endpoint != '\0') return;
  auto features = myFeatures();
  // A failed lookup never fails the command. The gated commands stay hidden, and the reason is
  // printed only when debugging is on, either through debugEnabled or a literal "--debug" word
  // among the raw args.
  if (!features) {
    bool debugWord = false;
    for (const auto& a : args) debugWord = debugWord || a == "--debug";
    if (debugEnabled() || debugWord) {
      err << "tavrik: debug: feature lookup failed, gated commands stay hidden: "
          << features.error().text() << "\n";
    }
    return;
  }
  for (const auto& gated : gatedCommands()) {
    // A command is revealed if any enabled feature equals its feature number. Repeated matches
    // just set hidden to false again.
    for (int f : *features) {
      if (f != gated.feature) continue;
      if (auto* cmd = findPath(root, gated.path)) cmd->hidden = false;
    }
  }
}

}  // namespace tavrik
