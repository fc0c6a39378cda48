// The report command: run analytics computed by the Cloud.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

constexpr char kReportLong[] =
    "Analytics across the organization's runbook runs, computed by the Cloud:\n"
    "\n"
    "  yield             first-pass yield by day; a unit's first attempt is its\n"
    "                    earliest run of the runbook, so a retest is never a first pass\n"
    "  pareto            steps ranked by failures of their last attempt, then retries\n"
    "  control-chart     one observation's values against their limits, split where\n"
    "                    --input or the runbook version changes\n"
    "  reliability       each step's fail, error and retry rates, and outcome flips\n"
    "  station-failures  one Station's runs by outcome per day, and its failing steps\n"
    "                    against the same steps on other Stations\n"
    "\n"
    "Aborted and development runs are never counted. In the json format each row\n"
    "lists the runs behind it.";

constexpr char kReportExample[] =
    "  tavrik report yield --runbook acme/firmware/flash --since 720h\n"
    "  tavrik report control-chart --runbook acme/firmware/flash --step vbat --observation vbat "
    "--input FIRMWARE\n"
    "  tavrik report station-failures --station line-2a --format csv -o failures.csv";

struct ReportOptions {
  std::vector<std::string> args;
  std::string runbook;
  std::string station;
  std::string step;
  std::string observation;
  std::string input;
  std::string since;
  std::string runbookVersion;
  int64_t limit = 0;
  std::string format;
  std::string output;
};

}  // namespace

std::unique_ptr<Command> newReportCommand() {
  auto cmd = makeVerb<ReportOptions>({
      .use = "report <yield|pareto|control-chart|reliability|station-failures>",
      .shortHelp =
          "Analytics across runs: yield, step Pareto, control chart, reliability, Station failures",
      .longHelp = kReportLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, ReportOptions& o) {
            f.args(&o.args);
            f.string(&o.runbook, "runbook", "", "",
                     "runbook slug (every report but station-failures)");
            f.string(&o.station, "station", "", "",
                     "Station name, for station-failures (default: the active Station)");
            f.string(&o.step, "step", "", "", "step key, for control-chart");
            f.string(&o.observation, "observation", "", "", "observation name, for control-chart");
            f.string(&o.input, "input", "", "", "run input whose changes the control chart marks");
            f.string(&o.since, "since", "", "",
                     "only runs that started within this long, such as 720h, or since a time "
                     "(default: 720h; a control chart takes its last points)");
            f.string(&o.runbookVersion, "runbook-version", "", "",
                     "only runs of this runbook version");
            f.integer(&o.limit, "limit", "", 0,
                      "most rows, or chart points (default: the report's own)");
            f.string(&o.format, "format", "", "table", "output format: table, csv, json");
            f.string(&o.output, "output", "o", "", "write output to file instead of stdout");
          },
  });
  cmd->example = kReportExample;
  cmd->validArgs = {"yield", "pareto", "control-chart", "reliability", "station-failures"};
  return cmd;
}

}  // namespace tavrik
