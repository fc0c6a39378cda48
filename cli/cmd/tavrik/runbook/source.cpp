// The runbook source group: the GitHub files a runbook's file input can take.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/cmd/tavrik/runbook/sourcefiles.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

// Long help for source list; the page size, ordering and search rules it gives describe the
// Cloud's answer, which this code prints as it comes.
constexpr char kSourceListLong[] =
    "List the files that a runbook file input with a GitHub source can take, newest\n"
    "first, 10 releases or workflow runs to a page. The file marked default is what a\n"
    "run takes when the input is left out; a prerelease is never the default.\n"
    "\n"
    "For a release source, --search keeps the releases whose tag or name contains the\n"
    "text, ignoring case, and --prereleases adds the prereleases the source hides.\n"
    "For a workflow artifact source, --search keeps the successful runs whose number\n"
    "is the text (write #12 to rule out a commit) or whose commit starts with it;\n"
    "each artifact is a zip.\n"
    "\n"
    "--page N shows the Nth page of older entries. --refresh asks GitHub again\n"
    "instead of trusting the Cloud's copy of the list, which is at most a minute old.\n"
    "\n"
    "Choose a listed file for a run with -p <input-key>=release:<tag> or\n"
    "-p <input-key>=run:<number> after 'tavrik runbook run <runbook>'. With\n"
    "--format json, prints the Cloud's answer for the page asked for.";

constexpr char kSourceListExample[] =
    "  tavrik runbook source list flash-os FIRMWARE\n"
    "  tavrik runbook source list flash-os FIRMWARE --search v1.4 --prereleases\n"
    "  tavrik runbook source list flash-os FIRMWARE --page 2\n"
    "  tavrik runbook source list flash-os BUILD --search 4f9c2ab";

// ExactArgs(2) ensures args[0], the runbook, and args[1], the input key, exist when
// runRunbookSourceList reads them. --page defaults to 1, the first page.
std::unique_ptr<Command> newSourceListCommand() {
  auto cmd = makeVerb<SourceListOptions>({
      .use = "list <runbook> <input-key>",
      .shortHelp = "List the GitHub files a runbook input can take",
      .longHelp = kSourceListLong,
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, SourceListOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.string(&o.station, "station", "", "",
                     "Station ID the run would go to (overrides active Station)");
            f.string(&o.search, "search", "", "",
                     "keep the releases whose tag or name contains this text, or the runs with "
                     "this number or commit");
            f.integer(&o.page, "page", "", 1, "page to show, 10 releases or runs to a page");
            f.boolean(&o.prereleases, "prereleases", "", false,
                      "include prereleases (release sources only)");
            f.boolean(&o.refresh, "refresh", "", false,
                      "ask GitHub again instead of using the Cloud's cached list");
          },
      .run = runRunbookSourceList,
  });
  // The example is set on the built Command, since makeVerb's options take none.
  cmd->example = kSourceListExample;
  return cmd;
}

}  // namespace

// The group only holds subcommands; list is its one verb.
std::unique_ptr<Command> newRunbookSourceCommand() {
  auto group =
      std::make_unique<Command>("source", "Work with the GitHub source of a runbook's file input");
  group->add(newSourceListCommand());
  return group;
}

}  // namespace tavrik
