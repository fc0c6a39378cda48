/*
 * Backs runbook push. It plans the push from the working directory and flags, builds one bundle of
 * the files the manifests list, and uploads it to the runbook-bundles store under its SHA-256. It
 * then calls PushRunbooks, naming that digest alongside the manifests. Planning and building both
 * finish before the cloud connection is opened, so a refused push uploads nothing. The response is
 * printed either as one ordered JSON object or as one line per runbook, followed by a bundle
 * summary and warnings on standard error.
 */
#include "cli/cmd/tavrik/runbook/push.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/cmd/tavrik/runbook/pushplan.h"
#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/imageref/imageref.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;

// <source>/<slug>@<version>, leaving out what is empty.
std::string runbookRef(const std::string& source, const std::string& slug,
                       const std::string& version) {
  // For example, source acme/fw, slug flash and version main give acme/fw/flash@main. With no
  // source the result is flash@main, and with no version the @ part is dropped.
  std::string ref = source.empty() ? slug : source + "/" + slug;
  return version.empty() ? ref : ref + "@" + version;
}

// A newly created version takes precedence; otherwise the version pointer either stayed where it
// was or moved.
std::string pushAction(const v1::RunbookPushResult& r) {
  if (r.version_created()) return "created";
  if (r.pointer_unchanged()) return "unchanged";
  return "moved";
}

// production is set only when the caller supplied a value, so leaving it out leaves the production
// mark alone, while an explicit false demotes.
v1::PushRunbooksRequest pushRequest(const pushPlan& plan, const bundle::Result& built) {
  v1::PushRunbooksRequest req;
  req.set_source(plan.source);
  req.set_version(plan.version);
  if (plan.production) req.set_production(*plan.production);
  req.set_commit(plan.info.Commit);
  req.set_dirty(plan.info.Dirty);
  req.set_bundle_sha256(built.SHA256);
  for (const auto& m : plan.manifests) {
    auto* pm = req.add_manifests();
    pm->set_filename(m.filename);
    pm->set_content(m.content);
  }
  return req;
}

// Stores the bundle, then names it in PushRunbooks with the manifests.
errs::Result<v1::PushRunbooksResponse> uploadAndPush(Env& env, const callctx::Context& ctx,
                                                     const pushPlan& plan,
                                                     const bundle::Result& built) {
  // The bundle is uploaded first because PushRunbooks refers to it only by built.SHA256; if the
  // upload fails, PushRunbooks is never called.
  auto store = newStore(env, "runbook-bundles");
  if (!store) return store.error();
  if (auto err = store->ensure(ctx, built.SHA256, "bundle.tar.gz", built.File, built.Size, "")) {
    return errs::Wrap("upload the bundle: ", err);
  }
  v1::PushRunbooksResponse resp;
  if (auto err =
          env.cloud().call("PushRunbooks", &Stub::PushRunbooks, pushRequest(plan, built), &resp)) {
    return err;
  }
  return resp;
}

errs::Error writePushResult(Env& env, bool json, const pushPlan& plan, const bundle::Result& built,
                            const v1::PushRunbooksResponse& resp) {
  if (json) {
    // ordered_json keeps keys in insertion order, so the object always lists push_id, source,
    // version, the bundle fields, runbooks and warnings in that order.
    nlohmann::ordered_json runbooks = nlohmann::ordered_json::array();
    for (const auto& r : resp.results()) {
      runbooks.push_back({{"runbook", runbookRef(plan.source, r.slug(), plan.version)},
                          {"action", pushAction(r)},
                          {"production", r.production()}});
    }
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    for (const auto& w : resp.warnings()) warnings.push_back(w);
    nlohmann::ordered_json out = {{"push_id", resp.push_id()},
                                  {"source", plan.source},
                                  {"version", plan.version},
                                  {"bundle_sha256", built.SHA256},
                                  {"bundle_unchanged", resp.bundle_unchanged()},
                                  {"runbooks", runbooks},
                                  {"warnings", warnings}};
    return writeJSONValue(env.out, out);
  }
  for (const auto& r : resp.results()) {
    // The action is padded to nine columns, the width of "unchanged", so the runbook names line
    // up.
    env.out << textfmt::padRight(pushAction(r), 9) << " "
            << textfmt::terminalSafe(runbookRef(plan.source, r.slug(), plan.version))
            << (r.production() ? " (production)" : "") << "\n";
  }
  // Only the first 12 characters of the bundle digest are shown.
  const std::string digest = built.SHA256.substr(0, 12);
  if (resp.bundle_unchanged()) {
    env.out << "The bundle was unchanged (" << digest << ")\n";
  } else {
    env.out << "Bundle " << digest << ": " << built.Files << " files, "
            << imageref::humanizeBytes(built.Size) << "\n";
  }
  // Flushed so the summary on standard output comes before the warnings written to standard error.
  env.out.flush();
  for (const auto& w : resp.warnings()) env.err << "warning: " << textfmt::terminalSafe(w) << "\n";
  return {};
}

}  // namespace

errs::Error runRunbookPush(const PushOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  std::optional<bool> production;
  // productionGiven distinguishes --production=false from no flag at all; only a flag that was
  // actually given becomes a value.
  if (o.productionGiven) production = o.production;
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return errs::New("getwd: " + ec.message());
  // No signal handling: the push runs to its end or is killed.
  const callctx::Context ctx = env.callBase();

  // Everything that can be refused is refused before the cloud is asked.
  auto plan = planBundlePush(ctx, cwd, o.args.empty() ? "" : o.args[0], o.source, o.version,
                             production, repoctx::processEnv);
  if (!plan) return plan.error();
  // A build failure becomes a user error stating that nothing was uploaded, with the build error
  // kept as the cause.
  auto built = bundle::Build(plan->root, bundleManifests(plan->manifests));
  if (!built) {
    return errs::User("the push was refused before anything was uploaded: " + built.error().text(),
                      built.error());
  }
  // production == true holds only when the flag was given as true; in that case the recorded
  // commit does not match what the bundle contains.
  if (plan->info.Dirty && production == true) {
    env.err << "warning: the working tree has uncommitted changes; the bundle holds them and the "
               "commit does not\n";
  }

  // The cloud connection is opened only after planning and building have both succeeded.
  if (auto err = env.cloud().open()) return err;
  auto resp = uploadAndPush(env, ctx, *plan, *built);
  if (!resp) return resp.error();
  return writePushResult(env, *json, *plan, *built, *resp);
}

namespace {

constexpr char kPushLong[] =
    "Push Runbooks from a repository. With no argument, every manifest (.yaml or\n"
    ".yml) under .tavrik/runbooks/ at the repository root is validated, the files the\n"
    "manifests list are packaged into one bundle, and the bundle and the manifests are\n"
    "pushed as <owner>/<repo>/<name>@<version>. Name one manifest by its path, or by\n"
    "its short slug when it sits in .tavrik/runbooks/, to push only that Runbook with\n"
    "a smaller bundle.\n"
    "\n"
    "The source comes from the origin remote and the version from the branch. On a\n"
    "detached HEAD in CI the version comes from the CI environment. --source and\n"
    "--version override both, and are required outside a Git repository. A push does\n"
    "not say whether its version is production unless you pass --production, or\n"
    "--production=false to demote the version that holds the mark.\n"
    "\n"
    "A bundle lists the files as they stand in the working tree, including ignored\n"
    "build output. With --format json, prints the push as one object.";

}  // namespace

std::unique_ptr<Command> newRunbookPushCommand() {
  return makeVerb<PushOptions>({
      .use = "push [manifest|slug]",
      .shortHelp = "Push the Runbooks of a repository: manifests plus the files they list",
      .longHelp = kPushLong,
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, PushOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.production, "production", "", false,
                      "make the pushed version the production version; --production=false "
                      "demotes the version that holds the mark");
            f.string(&o.source, "source", "", "",
                     "owner/repo the Runbooks belong to (default: the origin remote; required "
                     "outside Git)");
            f.string(&o.version, "version", "", "",
                     "version to push, such as latest (default: the branch, or the CI branch or "
                     "tag; required outside Git)");
            // Records whether --production appeared at all; runRunbookPush reads it to decide
            // whether production has a value.
            f.given(&o.productionGiven, "production");
          },
      .run = runRunbookPush,
  });
}

}  // namespace tavrik
