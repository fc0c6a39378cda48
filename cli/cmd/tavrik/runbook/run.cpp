/*
 * Implements `runbook run`. runRunbookRun checks the input flags, opens the cloud session and
 * picks the station, then builds a runTarget: a pushedTarget for a runbook resolved by name, or a
 * developmentRun packed from the working tree. Both kinds are driven through the same calls, in
 * this order: sourceChoices, announce, upload, fill. Once StartRunbookRun succeeds, awaitCopy
 * reads the run once a second while it is copying and feeds each copy record to a copyPrinter. The
 * command then reports the run, hands it to the follower, or fails if it ended badly.
 */
#include "cli/cmd/tavrik/runbook/run.h"

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>

#include "cli/cmd/tavrik/runbook/follow.h"
#include "cli/cmd/tavrik/runbook/pushplan.h"
#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/cmd/tavrik/runbook/runbook_refs.h"
#include "cli/cmd/tavrik/runbook/runinputs.h"
#include "cli/cmd/tavrik/runbook/sourcefiles.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/imageref/imageref.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;

// The interval between GetRunbookRun reads in awaitCopy; each read comes after one sleep of
// exactly this length.
constexpr auto kCopyPoll = std::chrono::seconds(1);

// An empty suffix always matches, and a suffix longer than s never does.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What a run starts from: a pushed version or the working tree.
class runTarget {
 public:
  virtual ~runTarget() = default;
  // The notice before anything is uploaded.
  virtual void announce(std::ostream& w, const std::string& stationID) const = 0;
  // The target's own fields of the start request.
  virtual void fill(v1::StartRunbookRunRequest& req) const = 0;
  // The release and workflow-run choices as the request names them.
  virtual errs::Result<std::vector<v1::RunbookSourceChoice>> sourceChoices(
      Env& env, const std::string& ref, const std::map<std::string, sourceChoice>& choices,
      const std::string& stationID) const = 0;
  // Stores what the target needs in the file store.
  [[nodiscard]] virtual errs::Error upload(Env& env, const callctx::Context& ctx) = 0;
};

// A runbook already pushed to the cloud: it announces nothing, stores nothing of its own, and
// sends its runbook id and version.
class pushedTarget final : public runTarget {
 public:
  pushedTarget(v1::Runbook rb, std::string version)
      : rb_(std::move(rb)), version_(std::move(version)) {}

  // A pushed run has no working tree to warn about.
  void announce(std::ostream&, const std::string&) const override {}
  void fill(v1::StartRunbookRunRequest& req) const override {
    req.set_runbook_id(rb_.runbook_id());
    // Empty: the cloud runs the production version.
    req.set_version(version_);
  }
  errs::Result<std::vector<v1::RunbookSourceChoice>> sourceChoices(
      Env& env, const std::string& ref, const std::map<std::string, sourceChoice>& choices,
      const std::string& stationID) const override {
    // Release and workflow-run choices are resolved through the admin service for this runbook's
    // id and the chosen station, before any file input is read.
    return resolveSourceChoices(adminSourceLister(env), ref, rb_.runbook_id(), choices, stationID);
  }
  // Only the file inputs, which runRunbookRun stores itself, go up for a pushed run.
  errs::Error upload(Env&, const callctx::Context&) override { return {}; }

 private:
  v1::Runbook rb_;
  std::string version_;
};

// The working tree's manifest, packed as a push would pack it, run without
// creating a runbook or a version. Its bundle file goes with it.
class developmentRun final : public runTarget {
 public:
  // built_ holds the packed bundle (its file, size and SHA-256) that upload sends and fill names.
  developmentRun(repoctx::Info info, std::string source, pushedManifest manifest,
                 bundle::Result built)
      : info_(std::move(info)),
        source_(std::move(source)),
        manifest_(std::move(manifest)),
        built_(std::move(built)) {}

  // Used by runRunbookRun as the runbook's name in every message.
  const std::string& slug() const { return manifest_.slug; }
  const runbookmanifest::Manifest& parsed() const { return manifest_.parsed; }

  // Written to standard error after every refusal and before the first upload. The slug and the
  // station id pass through terminalSafe because they come from a file name and a flag; Dirty
  // chooses between "uncommitted" and "committed".
  void announce(std::ostream& w, const std::string& stationID) const override {
    w << "Development run: your " << (info_.Dirty ? "uncommitted" : "committed")
      << " working tree's " << textfmt::terminalSafe(slug()) << " will run on station "
      << textfmt::terminalSafe(stationID)
      << ", which is live. Anything it changes on the unit is real.\n";
    // Flushed so the warning shows before any upload progress line.
    w.flush();
  }
  // Sets the development part of the request, not a runbook id or version. The cloud gets the
  // manifest text itself and the bundle's SHA-256, so upload must already have stored that bundle.
  void fill(v1::StartRunbookRunRequest& req) const override {
    auto* dev = req.mutable_development();
    dev->set_source(source_);
    dev->set_commit(info_.Commit);
    dev->set_dirty(info_.Dirty);
    dev->set_bundle_sha256(built_.SHA256);
    dev->mutable_manifest()->set_filename(manifest_.filename);
    dev->mutable_manifest()->set_content(manifest_.content);
  }
  errs::Result<std::vector<v1::RunbookSourceChoice>> sourceChoices(
      Env&, const std::string&, const std::map<std::string, sourceChoice>& choices,
      const std::string&) const override {
    // Any release: or run: choice is refused, since there is no pushed runbook to resolve it
    // against; an empty list means no source inputs.
    if (!choices.empty()) {
      return errs::User(
          "a development run cannot take a file from a release or a workflow run: pass the "
          "file's path");
    }
    return std::vector<v1::RunbookSourceChoice>{};
  }
  errs::Error upload(Env& env, const callctx::Context& ctx) override {
    // Stores the bundle under the runbook-bundles route, keyed by its SHA-256. In the tests a
    // bundle the store already holds prints no sending line.
    auto store = newStore(env, "runbook-bundles");
    if (!store) return errs::Wrap("upload the bundle: ", store.error());
    if (auto err =
            store->ensure(ctx, built_.SHA256, "bundle.tar.gz", built_.File, built_.Size, "")) {
      return errs::Wrap("upload the bundle: ", err);
    }
    return {};
  }

 private:
  repoctx::Info info_;
  std::string source_;
  pushedManifest manifest_;
  bundle::Result built_;
};

// Reads and packs the manifest the argument names, as a push would.
errs::Result<std::unique_ptr<developmentRun>> planDevelopmentRun(const callctx::Context& ctx,
                                                                 const std::string& arg,
                                                                 const std::string& sourceFlag) {
  // An @ marks a version, which a development run cannot have. A manifest path may contain @ in
  // its name, so it is let through. Example: "flash@beta" gives "drop @beta".
  if (const size_t at = arg.find('@'); at != std::string::npos && !isManifestArg(arg)) {
    return errs::User("a development run has no version: drop @" + arg.substr(at + 1) +
                      ", or push the Runbook to run a version");
  }
  std::error_code ec;
  // The working directory is where a manifest path is resolved from. Outside Git it is also the
  // root the bundle is packed from.
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return errs::New("getwd: " + ec.message());
  // The word "run" makes manifest problems read "the run was refused before anything was
  // uploaded:".
  auto found = findManifests(ctx, cwd, arg, "run", repoctx::processEnv);
  if (!found) return found.error();
  auto source = repoctx::resolveSource(found->info, sourceFlag);
  if (!source) return source.error();
  // A source that cannot be settled comes back as text in problem, not as an error. For example,
  // outside Git without --source: "this is not a Git repository".
  if (!source->problem.empty()) {
    return errs::User("cannot tell where this run comes from:\n  " + source->problem);
  }
  // One manifest: a path or a slug names exactly one.
  pushedManifest manifest = std::move(found->manifests.front());
  // Packs the single manifest as a push would, from found->root. A build failure, such as a listed
  // file that is missing, becomes a user error that keeps the builder's error as its cause.
  auto built = bundle::Build(found->root, bundleManifests({manifest}));
  if (!built) {
    return errs::User("the run was refused before anything was uploaded: " + built.error().text(),
                      built.error());
  }
  // The info, source, manifest and bundle are moved into the target; found and source are not used
  // afterwards.
  return std::make_unique<developmentRun>(std::move(found->info), std::move(source->source),
                                          std::move(manifest), std::move(*built));
}

// The keys are the runbook's own, as the cloud or the manifest declares them.
std::string missingInputsMessage(const std::string& ref, const std::vector<std::string>& keys) {
  // The keys go through terminalSafe because they come from the cloud or the manifest. Example:
  // ref "flash" with keys {fw, serial} gives "runbook "flash" needs input parameter(s) fw,
  // serial".
  return "runbook " + textfmt::quote(ref) + " needs input parameter(s) " +
         textfmt::terminalSafe(textfmt::join(keys, ", ")) +
         ": pass each as -p KEY=VALUE (see 'tavrik runbook show " + ref + "')";
}

}  // namespace

bool isManifestArg(const std::string& arg) {
  // Decided by extension only, so "flash.yaml" counts even when no such manifest exists;
  // findManifests then reports it as not a manifest file.
  return endsWith(arg, ".yaml") || endsWith(arg, ".yml");
}

void copyPrinter::observe(const v1::RunbookRunCopy* copy) {
  if (copy == nullptr) return;
  const std::string name = textfmt::terminalSafe(copy->filename());
  // A change of file name or index starts a new file. The printed tenth and the stall state reset,
  // and a header line prints; "file n of m" is added only when there are at least two files.
  if (copy->filename() != filename_ || copy->file_index() != index_) {
    filename_ = copy->filename();
    index_ = copy->file_index();
    tenth_ = 0;
    stalled_ = false;
    w_ << "Copying " << name << " onto the Station";
    if (copy->file_count() >= 2) {
      w_ << " (file " << copy->file_index() << " of " << copy->file_count() << ")";
    }
    w_ << "\n";
  }
  // A zero total prints no percentage, which also keeps the division below from dividing by zero.
  if (copy->bytes_total() != 0) {
    // 128 bits: bytes_done × 10 cannot overflow.
    const auto tenth = static_cast<uint64_t>(static_cast<unsigned __int128>(copy->bytes_done()) *
                                             10 / copy->bytes_total());
    // Only a higher tenth prints, so repeated polls at the same value print once. The tenth is
    // rounded down: 350 of 1000 gives tenth 3, printed as 30%, and 990 of 1000 gives 90%.
    if (tenth > tenth_) {
      tenth_ = tenth;
      w_ << "  " << name << ": " << tenth * 10 << "% ("
         << imageref::humanizeBytes(static_cast<int64_t>(copy->bytes_done())) << " of "
         << imageref::humanizeBytes(static_cast<int64_t>(copy->bytes_total())) << ")\n";
    }
  }
  // The notice prints only when the copy goes from not stalled to stalled. A copy that stays
  // stalled across polls prints it once; one that resumes and then stalls again prints it again.
  if (copy->stalled() && !stalled_) {
    w_ << "  " << name
       << ": no progress lately; the copy is stalled and will be stopped if it does not resume\n";
  }
  // Recorded after the check, so the next record is compared with this one.
  stalled_ = copy->stalled();
  w_.flush();
}

errs::Result<v1::RunbookRun> awaitCopy(const callctx::Context& ctx, Clock& clock,
                                       const runReader& read, const v1::RunbookRun& run,
                                       std::ostream& w, bool debug) {
  // Any run not in the copying status is returned as it is, with no read and no sleep.
  if (run.status() != v1::RUNBOOK_RUN_STATUS_COPYING) return run;
  w << "Run " << textfmt::terminalSafe(run.run_id()) << " is copying its files onto the Station\n";
  copyPrinter printer(w);
  // The start response's own record is shown first, so the first header appears before any sleep.
  printer.observe(run.has_copy() ? &run.copy() : nullptr);
  for (;;) {
    // Sleeps before each read. A sleep that fails, when the context ends, is the only way this
    // loop returns an error.
    if (auto err = clock.sleep(kCopyPoll, ctx)) return err;
    auto now = read(run.run_id());
    if (!now) {
      // A failed read is shown only with debug and only while the context is live, so an interrupt
      // does not print a spurious failure; the read is then tried again.
      if (debug && !ctx.done()) {
        w << "copy progress unavailable: " << textfmt::terminalSafe(now.error().text()) << "\n";
        w.flush();
      }
      continue;
    }
    // Any status other than copying ends the wait, whether the run went on running or ended badly;
    // runRunbookRun decides which.
    if (now->status() != v1::RUNBOOK_RUN_STATUS_COPYING) return now;
    printer.observe(now->has_copy() ? &now->copy() : nullptr);
  }
}

void printRunLink(std::ostream& w, const v1::RunbookRun& run) {
  if (!run.web_url().empty()) w << "  link:    " << textfmt::terminalSafe(run.web_url()) << "\n";
}

// Everything that can refuse the run runs before the first store request: the flags, the station,
// the manifest, the inputs, the source choices and the room check. The start request goes out only
// after the file inputs and the bundle are stored.
errs::Error runRunbookRun(const RunOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  if (o.inputGiven && o.inputParamsGiven) {
    return errs::User(
        "input parameters: give them as --input KEY=VALUE or --input-params JSON, not both");
  }
  auto values = parseInputParamFlags(o.input, o.inputParams);
  if (!values) return values.error();

  CloudSession& cloud = env.cloud();
  if (auto err = cloud.open()) return err;
  auto station = targetStationID(env, o.station);
  if (!station) return station.error();
  // The uploads run to their end or the process is killed: no signal
  // handling until the run exists.
  const callctx::Context ctx = env.callBase();

  // runbookRunArgs has already ensured exactly one argument, so args[0] exists.
  const std::string& arg = o.args[0];
  std::unique_ptr<runTarget> target;
  DeclaredInputs declared;
  std::string ref;  // the runbook as messages name it
  // A manifest path implies a development run even without --local-path. A bare slug with
  // --local-path names a manifest under .tavrik/runbooks.
  if (o.localPath || isManifestArg(arg)) {
    auto dev = planDevelopmentRun(ctx, arg, o.source);
    if (!dev) return dev.error();
    ref = (*dev)->slug();
    declared = (*dev)->parsed().RunbookInputs();
    // The development target becomes the base pointer only after its slug and inputs have been
    // read.
    target = std::move(*dev);
  } else {
    auto found = resolveRunbook(env, arg);
    if (!found) return found.error();
    ref = arg;
    // A pushed runbook's declared inputs come from the cloud's record of it; found->second carries
    // the version to run.
    declared.assign(found->first.inputs().begin(), found->first.inputs().end());
    target = std::make_unique<pushedTarget>(std::move(found->first), found->second.Version);
  }

  // Inputs are split in stages. release: and run: choices come out first, then file inputs among
  // the rest; what is left plain becomes the JSON parameters, so a choice never reaches
  // input_params.
  auto picked = splitSourceChoices(declared, *values);
  auto split = splitFileInputs(declared, picked.plain);
  if (!split) return split.error();
  // Required inputs are checked across both plain values and files, before any source is resolved
  // or any file is read.
  if (auto missing = missingRequiredInputs(declared, split->plain, split->files);
      !missing.empty()) {
    return errs::User(missingInputsMessage(ref, missing));
  }
  // Resolved before any file is read, so an unknown release tag stops the run with nothing
  // uploaded.
  auto sources = target->sourceChoices(env, ref, picked.choices, *station);
  if (!sources) return sources.error();
  // Reads and hashes each file input, printing the reading progress to standard error.
  auto files = prepareFileInputs(split->files, &env.err);
  if (!files) return files.error();
  auto params = encodeInputParams(split->plain, o.inputParams);
  if (!params) return params.error();
  // Asks the station whether the files fit. A cloud without this check lets the run go on; a "no
  // room" answer or a failed check stops it before anything is stored.
  if (auto err = checkFileInputs(env, *station, *files)) return err;
  target->announce(env.err, *station);
  // File inputs are stored before the bundle. If the start then fails, they stay stored.
  if (auto err = storeFileInputs(env, ctx, *station, *files)) return err;
  if (auto err = target->upload(env, ctx)) return err;

  v1::StartRunbookRunRequest req;
  req.set_station_id(*station);
  req.set_input_params(*params);
  for (const auto& f : *files) {
    auto* fileRef = req.add_file_inputs();
    fileRef->set_key(f.Key);
    fileRef->set_filename(f.Filename);
    fileRef->set_sha256(f.SHA256);
    fileRef->set_size(static_cast<uint64_t>(f.Size));
  }
  // The resolved choices are moved into the request; sources is not used afterwards.
  for (auto& s : *sources) *req.add_source_inputs() = std::move(s);
  // Goes last and sets either the runbook id and version or the development part.
  target->fill(req);
  v1::StartRunbookRunResponse resp;
  if (auto err = cloud.call("StartRunbookRun", &Stub::StartRunbookRun, req, &resp)) return err;
  const v1::RunbookRun& started = resp.run();
  // In text mode, the origin of each file input is printed before the started line; JSON output
  // holds the run alone.
  if (!*json) announceChosenFiles(env.out, started);

  // From here the run exists, whatever happens to this command. Ctrl+C
  // stops the wait, not the run.
  const callctx::Context& interrupted =
      started.status() == v1::RUNBOOK_RUN_STATUS_COPYING ? env.signals() : ctx;
  // Reads one run by id for awaitCopy. A failed call is handed back as the error, and awaitCopy
  // tries again after the next sleep.
  auto readRun = [&cloud](const std::string& id) -> errs::Result<v1::RunbookRun> {
    v1::GetRunbookRunRequest get;
    get.set_run_id(id);
    v1::GetRunbookRunResponse got;
    if (auto err = cloud.call("GetRunbookRun", &Stub::GetRunbookRun, get, &got)) return err;
    return got.run();
  };
  auto run = awaitCopy(interrupted, env.clock, readRun, started, env.err,
                       o.debug || debugFromEnvironment());
  if (!run) {
    // An error while the context is live is a real failure. After an interrupt it is not, and the
    // command exits 0.
    if (!interrupted.done()) return run.error();
    env.err << "stopped waiting; the run continues on the station\n";
    return {};
  }
  // A run still in flight or already succeeded goes on to be reported. Any other status becomes an
  // error with the status label and the escaped reason, such as "run r-1 ended (fail): the copy
  // broke off".
  if (!cloudtypes::runInFlight(run->status()) && !cloudtypes::runSucceeded(run->status())) {
    const std::string reason =
        run->status_reason().empty() ? "no reason was recorded" : run->status_reason();
    return errs::New("run " + textfmt::terminalSafe(run->run_id()) + " ended (" +
                     cloudtypes::runStatusLabel(run->status()) +
                     "): " + textfmt::terminalSafe(reason));
  }

  if (*json) {
    // With follow, the log records and then the final run are written as JSON lines; without it,
    // the run alone is written.
    if (o.follow) return followRunbookRun(env, *run, true);
    return writeProtoJSON(env.out, *run);
  }
  env.out << "Started run " << textfmt::terminalSafe(run->run_id()) << " of " << textfmt::quote(ref)
          << " on " << textfmt::terminalSafe(*station)
          << " (status: " << cloudtypes::runStatusLabel(run->status()) << ")\n";
  // Following prints only the link before the stream, not the session or the logs hint, and the
  // command's exit code is then the follower's.
  if (o.follow) {
    printRunLink(env.out, *run);
    env.out.flush();
    // The bundle of a development run goes when the target does, also
    // when the follow ends with the run's exit status.
    return followRunbookRun(env, *run, false);
  }
  // The session line appears only when the cloud reported a session.
  if (!run->session_id().empty()) {
    env.out << "  session: " << textfmt::terminalSafe(run->session_id()) << "\n";
  }
  env.out << "  follow:  tavrik runbook logs " << textfmt::terminalSafe(run->run_id()) << " -f\n";
  printRunLink(env.out, *run);
  env.out.flush();
  return {};
}

namespace {

constexpr char kRunLong[] =
    "Start a run of a runbook on the active station.\n"
    "\n"
    "  tavrik runbook run acme/firmware/flash@feat/a\n"
    "      Run a pushed version. Without @version, the production version runs.\n"
    "\n"
    "  tavrik runbook run .tavrik/runbooks/example.yaml\n"
    "  tavrik runbook run example --local-path\n"
    "      Run the working tree's runbook without pushing it. The CLI validates and\n"
    "      packages the manifest as a push would, uploads the bundle and starts the\n"
    "      run. No runbook and no version is created: the run is a development run,\n"
    "      tagged with its slug, commit and whether the tree had uncommitted\n"
    "      changes. A path to a manifest implies --local-path, and a slug with\n"
    "      --local-path names a manifest under .tavrik/runbooks/. It needs\n"
    "      runbooks.author as well as runbooks.run on the station, and refuses a\n"
    "      station that is busy. It acts on the real unit the station holds.";

constexpr char kInputUsage[] =
    "set an input parameter as KEY=VALUE (repeatable); a declared file takes a path, "
    "KEY=release:TAG takes a GitHub release for an input that declares a release source, "
    "KEY=run:NUMBER takes the artifact of a workflow run for an actions source (see 'runbook "
    "source list'), and KEY=@PATH uploads a file for an undeclared one";

// Exactly one argument, with a hint of its own for none and for several.
errs::Error runbookRunArgs(const Command& /*cmd*/, const cmdline::Args& args) {
  // The two cases get different hints. For several arguments the hint points at -p, since a
  // runbook's values are inputs, not arguments.
  if (args.empty()) {
    return errs::User(
        "name the Runbook to run: tavrik runbook run <slug>[@version] | <manifest-path>");
  }
  if (args.size() > 1) {
    return errs::User(
        "a Runbook takes no arguments: pass values as inputs with -p KEY=VALUE (see 'tavrik "
        "runbook show " +
        args[0] + "')");
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> newRunbookRunCommand() {
  // Binds every flag to RunOptions. given() records whether --input and --input-params appear at
  // all, which runRunbookRun uses to refuse both at once; debug is the inherited flag.
  return makeVerb<RunOptions>({
      .use = "run <slug>[@version] | <manifest-path>",
      .shortHelp = "Start a run of a runbook on a station",
      .longHelp = kRunLong,
      .args = runbookRunArgs,
      .flags =
          [](FlagBinder& f, RunOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.string(&o.station, "station", "", "", "station ID (overrides active station)");
            f.stringArray(&o.input, "input", "p", {}, kInputUsage);
            f.string(&o.inputParams, "input-params", "", "",
                     "JSON object of input params exported as env vars (alternative to --input; "
                     "string values only, so a file input needs --input)");
            f.boolean(&o.follow, "follow", "f", false,
                      "stream the run's output live and exit with its exit code");
            f.boolean(&o.localPath, "local-path", "", false,
                      "run the working tree's manifest as a development run, without pushing it "
                      "(implied by a manifest path)");
            // Read only on the development path; a pushed run passes it along unused.
            f.string(&o.source, "source", "", "",
                     "owner/repo the development run is of (default: the origin remote); only "
                     "with --local-path");
            f.given(&o.inputGiven, "input");
            f.given(&o.inputParamsGiven, "input-params");
            f.inherited(&o.debug, "debug");
          },
      .run = runRunbookRun,
  });
}

}  // namespace tavrik
