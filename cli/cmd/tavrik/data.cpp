// The data group: datasets of the Stations' telemetry and queries over them.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

// --format and --output of the two query commands.
void addQueryOutputFlags(Command& cmd) {
  // Both query commands register these through this one helper, so their format and output flags
  // and defaults stay the same.
  cmd.flags().addString("format", "", "table", "output format: table, csv, json");
  cmd.flags().addString("output", "o", "", "write output to file instead of stdout");
}

// The list verb gets no flags or positional-argument rule here.
std::unique_ptr<Command> newDataListCommand() {
  return newVerb("list", "List available datasets",
                 "Discovers available datasets from your organization's telemetry data.");
}

std::unique_ptr<Command> newDataQueryCommand() {
  // ExactArgs(1) requires exactly one dataset name on the command line.
  auto cmd = newVerb("query <dataset>", "Query a dataset by name",
                     "Query a dataset by its friendly name. Run 'tavrik data list' to see the\n"
                     "datasets.\n\n"
                     "Examples:\n"
                     "  tavrik data query system.cpu.utilization --since 6h\n"
                     "  tavrik data query logs --since 1h --station <station-id>\n"
                     "  tavrik data query audit --since 24h --format json\n"
                     "  tavrik data query system.memory.utilization --show-sql",
                     cmdline::ExactArgs(1));
  // The window defaults to the last hour: since "1h" back, until "now".
  cmd->flags().addString("since", "", "1h", "time range start (e.g. 30m, 6h, 7d)");
  cmd->flags().addString("until", "", "now", "time range end (e.g. now, 1h)");
  cmd->flags().addString("station", "", "", "filter by station ID");
  addQueryOutputFlags(*cmd);
  // The default is 1000 rows; the 10000 in the help text is not checked in this file.
  cmd->flags().addInt("limit", "", 1000, "maximum number of rows (max 10000)");
  cmd->flags().addBool("show-sql", "", false,
                       "print the generated ClickHouse SQL instead of executing");
  return cmd;
}

std::unique_ptr<Command> newDataSQLQueryCommand() {
  // No argument-count rule is given, so the SQL may come as any number of words, or none.
  auto cmd =
      newVerb("sqlquery [sql]", "Run raw ClickHouse SQL against telemetry data",
              "Execute a raw SELECT query against the telemetry database.\n\n"
              "The query is tenant-scoped: only your organization's data is visible. The SQL\n"
              "uses standard ClickHouse syntax. Give it as a positional argument, or pipe it\n"
              "on stdin.\n\n"
              "Examples:\n"
              "  tavrik data sqlquery \"SELECT MetricName, count() AS n FROM "
              "tavrik_otel.appliance_metrics_gauge GROUP BY MetricName\"\n"
              "  tavrik data sqlquery < query.sql");
  addQueryOutputFlags(*cmd);
  cmd->flags().addInt("limit", "", 1000, "maximum number of rows to return (max 10000)");
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newDataCommand() {
  // The group only holds the three verbs and runs nothing itself.
  auto data = std::make_unique<Command>(
      "data", "Query station telemetry data",
      "Query telemetry data collected from stations.\n\n"
      "Use 'tavrik data list' to discover datasets, 'tavrik data query' to query a\n"
      "dataset by name, and 'tavrik data sqlquery' to run raw ClickHouse SQL.");
  data->add(newDataListCommand());
  data->add(newDataQueryCommand());
  data->add(newDataSQLQueryCommand());
  return data;
}

}  // namespace tavrik
