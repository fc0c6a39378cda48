// The runbook group: push, run, list and manage runbooks and their runs.
#include "cli/cmd/tavrik/runbook/runbook.h"

#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/runbook/catalog.h"
#include "cli/cmd/tavrik/runbook/cleanup.h"
#include "cli/cmd/tavrik/runbook/files.h"
#include "cli/cmd/tavrik/runbook/logs.h"
#include "cli/cmd/tavrik/runbook/push.h"
#include "cli/cmd/tavrik/runbook/runs.h"
#include "cli/cmd/tavrik/runbook/run.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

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

constexpr char kListLong[] =
    "List the organization's runbooks. Each row shows a runbook's source and its\n"
    "production version.\n"
    "\n"
    "--label keeps the runbooks that carry the label; a second --label narrows the\n"
    "list to those that carry both. Archived runbooks are left out unless you pass\n"
    "--archived. With --format json, prints an array with one object per runbook\n"
    "(an empty array when there are none).";

constexpr char kShowLong[] =
    "Show a runbook. Name it by its slug (owner/repo/name), or by its short slug when\n"
    "only one runbook in the organization has it.\n"
    "\n"
    "A pushed runbook prints its source, labels and production version, a table of\n"
    "its versions with the commit, dirty flag, time and person of each push, and the\n"
    "manifest of the production version (or of the most recently pushed version when\n"
    "none is production). With @version it prints only that version's manifest.\n"
    "With --format json it prints the versions and the push history, or with\n"
    "@version that one version.\n"
    "\n"
    "A runbook created before bundles prints the manifest that declares it.";

constexpr char kDeleteLong[] =
    "Remove a runbook version, archive a runbook, or remove a version from every\n"
    "runbook of a source.\n"
    "\n"
    "  tavrik runbook delete acme/firmware/flash@feat/a\n"
    "      Remove one version. Removing a runbook's last version archives it.\n"
    "\n"
    "  tavrik runbook delete acme/firmware/flash\n"
    "      Archive the runbook, dropping every version.\n"
    "\n"
    "  tavrik runbook delete --source acme/firmware --version feat/a\n"
    "      Remove the version from every runbook of the source, without naming\n"
    "      them; a runbook left with no version is archived. --source defaults to\n"
    "      the Git origin remote, as it does for push.\n"
    "\n"
    "Needs the runbooks.author permission. An archived runbook is hidden from\n"
    "'runbook list' (see its --archived flag), cannot be started, and keeps its runs\n"
    "and results; pushing to it restores it. Deleting the production version leaves\n"
    "the runbook with none, and the most recently pushed version then shows as the\n"
    "default. The command asks for confirmation stating how many versions go;\n"
    "--force skips the prompt.";

constexpr char kCancelLong[] =
    "Stop a run that has not finished, and give its station back.\n"
    "\n"
    "A run still copying its file inputs has the copy stopped. A run already\n"
    "executing is stopped on the station: its container is killed and the run ends as\n"
    "cancelled. A station that cannot be reached, or whose software predates this\n"
    "command, cannot be told to stop — the run is still closed out so the station is\n"
    "no longer held for it, and the container stops on its own at the run time\n"
    "limit.";

constexpr char kFilesLong[] =
    "List the files a run attached with 'tavrik task attach', with the node each was\n"
    "attached under. Given a name, download that file instead, to --output or to its\n"
    "name in the current directory.";

constexpr char kMergeLong[] =
    "Move every run of <from> to <to>, then archive <from>: for a runbook that was\n"
    "renamed or moved to another repository, or a legacy runbook that has been\n"
    "pushed again from its repository.\n"
    "\n"
    "The runs keep the name, version and inputs they ran with and join the history\n"
    "and reports of <to>. The step aliases of <to> win over those of <from>. A legacy\n"
    "runbook also loses its stored script, entry point and input defaults.\n"
    "\n"
    "A merge cannot be undone. It is refused when the two are the same runbook, when\n"
    "<to> is archived, or when <from> has a queued or running run. Needs the\n"
    "runbooks.author permission. The command asks for confirmation stating how many\n"
    "runs move; --force skips the prompt.";

// Exactly one argument, with a hint of its own for none and for several.
errs::Error runbookRunArgs(const Command& /*cmd*/, const cmdline::Args& args) {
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
            f.given(&o.productionGiven, "production");
          },
      .run = runRunbookPush,
  });
}

std::unique_ptr<Command> newRunbookRunCommand() {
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

std::unique_ptr<Command> newRunbookRunsCommand() {
  return makeVerb<RunsOptions>({
      .use = "runs",
      .shortHelp = "List runbook runs",
      .flags =
          [](FlagBinder& f, RunsOptions& o) {
            addFormatFlag(f, &o.format);
            f.string(&o.station, "station", "", "", "filter runs by station ID");
            f.string(&o.runbook, "runbook", "", "", "filter runs by runbook slug or ID");
            addRunFilterFlags(f, o.filters);
          },
      .run = runRunbookRuns,
  });
}

std::unique_ptr<Command> newRunbookListCommand() {
  return makeVerb<RunbookListOptions>({
      .use = "list",
      .shortHelp = "List runbooks",
      .longHelp = kListLong,
      .flags =
          [](FlagBinder& f, RunbookListOptions& o) {
            addFormatFlag(f, &o.format);
            f.stringArray(&o.labels, "label", "", {},
                          "show only runbooks that carry this label (repeatable; a runbook must "
                          "carry every one given)");
            f.boolean(&o.archived, "archived", "", false, "include archived runbooks");
          },
      .run = runRunbookList,
  });
}

std::unique_ptr<Command> newRunbookShowCommand() {
  return makeVerb<RunbookShowOptions>({
      .use = "show <slug>[@<version>]",
      .shortHelp = "Show a runbook's versions, or its definition",
      .longHelp = kShowLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, RunbookShowOptions& o) {
            f.args(&o.args);
            // Unlike the other verbs' --format, show also takes plain.
            f.string(&o.format, "format", "", "text",
                     "output format: text (a runbook's versions and manifest), plain, or json");
          },
      .run = runRunbookShow,
  });
}

std::unique_ptr<Command> newRunbookDeleteCommand() {
  return makeVerb<RunbookDeleteOptions>({
      .use = "delete [<slug>[@<version>]]",
      .aliases = {"rm"},
      .shortHelp = "Remove a runbook version, archive a runbook, or remove a version from a source",
      .longHelp = kDeleteLong,
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, RunbookDeleteOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
            f.string(&o.source, "source", "", "",
                     "owner/repo whose runbooks lose --version (default: the origin remote); "
                     "without a runbook argument");
            f.string(&o.version, "version", "", "",
                     "version to remove from every runbook of --source, such as a deleted branch");
          },
      .run = runRunbookDelete,
  });
}

std::unique_ptr<Command> newRunbookLogsCommand() {
  return makeVerb<LogsOptions>({
      .use = "logs <run-id>",
      .shortHelp = "Show a runbook run's details and output",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, LogsOptions& o) {
            f.args(&o.args);
            f.boolean(&o.follow, "follow", "f", false,
                      "stream new output live as it arrives (Ctrl+C to stop)");
            addFormatFlag(f, &o.format);
          },
      .run = runRunbookLogs,
  });
}

std::unique_ptr<Command> newRunbookCancelCommand() {
  return makeVerb<CancelOptions>({
      .use = "cancel <run-id>",
      .shortHelp = "Stop a runbook run that is still in flight",
      .longHelp = kCancelLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, CancelOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
            f.string(&o.reason, "reason", "", "", "why the run was stopped; recorded on the run");
          },
      .run = runRunbookCancel,
  });
}

std::unique_ptr<Command> newRunbookFilesCommand() {
  auto cmd = makeVerb<FilesOptions>({
      .use = "files <run-id> [name]",
      .shortHelp = "List the files a run attached, or download one",
      .longHelp = kFilesLong,
      .args = cmdline::RangeArgs(1, 2),
      .flags =
          [](FlagBinder& f, FilesOptions& o) {
            f.args(&o.args);
            f.string(&o.output, "output", "o", "",
                     "where to write a downloaded file (default: its name)");
          },
      .run = runRunbookFiles,
  });
  cmd->example =
      "  tavrik runbook files 3f95ea25\n"
      "  tavrik runbook files 3f95ea25 uuu.log -o flash.log";
  return cmd;
}

std::unique_ptr<Command> newRunbookMergeCommand() {
  auto cmd = makeVerb<RunbookMergeOptions>({
      .use = "merge <from> <to>",
      .shortHelp = "Move one runbook's run history to another and archive the first",
      .longHelp = kMergeLong,
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, RunbookMergeOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
          },
      .run = runRunbookMerge,
  });
  cmd->example = "  tavrik runbook merge \"Flash firmware\" acme/firmware/flash";
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newRunbookCommand() {
  auto group = std::make_unique<Command>("runbook", "Push, run and manage runbooks");
  group->add(newRunbookPushCommand());
  group->add(newRunbookRunCommand());
  group->add(newRunbookRunsCommand());
  group->add(newRunbookListCommand());
  group->add(newRunbookShowCommand());
  group->add(newRunbookDeleteCommand());
  group->add(newRunbookLogsCommand());
  group->add(newRunbookCancelCommand());
  group->add(newRunbookFilesCommand());
  group->add(newRunbookImageCommand());
  group->add(newRunbookMergeCommand());
  group->add(newRunbookSourceCommand());
  return group;
}

}  // namespace tavrik
