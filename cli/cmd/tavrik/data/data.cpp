// The data group: datasets of the Stations' telemetry and queries over them.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

// --format and --output of the two query commands.
struct QueryOutput {
  std::string format;
  std::string output;
};

void bindQueryOutput(FlagBinder& f, QueryOutput& o) {
  f.string(&o.format, "format", "", "table", "output format: table, csv, json");
  f.string(&o.output, "output", "o", "", "write output to file instead of stdout");
}

struct ListOptions {};

struct QueryOptions {
  std::vector<std::string> args;
  std::string since;
  std::string until;
  std::string station;
  QueryOutput out;
  int64_t limit = 0;
  bool showSQL = false;
};

struct SQLQueryOptions {
  std::vector<std::string> args;
  QueryOutput out;
  int64_t limit = 0;
};

std::unique_ptr<Command> newDataListCommand() {
  return makeVerb<ListOptions>({
      .use = "list",
      .shortHelp = "List available datasets",
      .longHelp = "Discovers available datasets from your organization's telemetry data.",
  });
}

std::unique_ptr<Command> newDataQueryCommand() {
  return makeVerb<QueryOptions>({
      .use = "query <dataset>",
      .shortHelp = "Query a dataset by name",
      .longHelp = "Query a dataset by its friendly name. Run 'tavrik data list' to see the\n"
                  "datasets.\n\n"
                  "Examples:\n"
                  "  tavrik data query system.cpu.utilization --since 6h\n"
                  "  tavrik data query logs --since 1h --station <station-id>\n"
                  "  tavrik data query audit --since 24h --format json\n"
                  "  tavrik data query system.memory.utilization --show-sql",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, QueryOptions& o) {
            f.args(&o.args);
            f.string(&o.since, "since", "", "1h", "time range start (e.g. 30m, 6h, 7d)");
            f.string(&o.until, "until", "", "now", "time range end (e.g. now, 1h)");
            f.string(&o.station, "station", "", "", "filter by station ID");
            bindQueryOutput(f, o.out);
            f.integer(&o.limit, "limit", "", 1000, "maximum number of rows (max 10000)");
            f.boolean(&o.showSQL, "show-sql", "", false,
                      "print the generated ClickHouse SQL instead of executing");
          },
  });
}

std::unique_ptr<Command> newDataSQLQueryCommand() {
  return makeVerb<SQLQueryOptions>({
      .use = "sqlquery [sql]",
      .shortHelp = "Run raw ClickHouse SQL against telemetry data",
      .longHelp = "Execute a raw SELECT query against the telemetry database.\n\n"
                  "The query is tenant-scoped: only your organization's data is visible. The SQL\n"
                  "uses standard ClickHouse syntax. Give it as a positional argument, or pipe it\n"
                  "on stdin.\n\n"
                  "Examples:\n"
                  "  tavrik data sqlquery \"SELECT MetricName, count() AS n FROM "
                  "tavrik_otel.appliance_metrics_gauge GROUP BY MetricName\"\n"
                  "  tavrik data sqlquery < query.sql",
      .flags =
          [](FlagBinder& f, SQLQueryOptions& o) {
            f.args(&o.args);
            bindQueryOutput(f, o.out);
            f.integer(&o.limit, "limit", "", 1000, "maximum number of rows to return (max 10000)");
          },
  });
}

}  // namespace

std::unique_ptr<Command> newDataCommand() {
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
