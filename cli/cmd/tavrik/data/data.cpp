// The data group: datasets of the Stations' telemetry and queries over them.
#include "cli/cmd/tavrik/data/data.h"

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

using Stub = v1::AdminService::Stub;

// --format and --output of the two query commands.
struct QueryOutput {
  // Held as text; parseQueryFormat checks it only when the command runs, so a bad value fails the
  // run, not the flag parsing.
  std::string format;
  std::string output;
};

void bindQueryOutput(FlagBinder& f, QueryOutput& o) {
  f.string(&o.format, "format", "", "table", "output format: table, csv, json");
  f.string(&o.output, "output", "o", "", "write output to file instead of stdout");
}

// The list verb takes no options; the empty struct gives makeVerb a type to bind.
struct ListOptions {};

struct QueryOptions {
  // Filled from the positionals; ExactArgs(1) on data query guarantees that runDataQuery can read
  // args[0].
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

// One ListDatasets call. An empty list prints a sentence instead of an empty table, and every
// cloud string passes through terminalSafe before it reaches the table.
errs::Error runDataList(const ListOptions&, Env& env) {
  v1::ListDatasetsRequest req;
  v1::ListDatasetsResponse resp;
  if (auto err = env.cloud().call("ListDatasets", &Stub::ListDatasets, req, &resp)) return err;
  if (resp.datasets().empty()) {
    env.out << "No datasets found.\n";
    return {};
  }
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(resp.datasets_size()));
  for (const auto& d : resp.datasets()) {
    rows.push_back({textfmt::terminalSafe(d.name()), textfmt::terminalSafe(d.kind()),
                    textfmt::terminalSafe(cloudtypes::datasetUnitText(d.unit())),
                    textfmt::terminalSafe(d.description())});
  }
  renderTable({"DATASET", "KIND", "UNIT", "DESCRIPTION"}, rows, env.out);
  return {};
}

// Runs sql and writes the answer. Every argument is checked, and the output
// file made, before the call.
errs::Error runQuery(Env& env, const std::string& sql, int32_t limit, const QueryOutput& o) {
  // The format is checked before the file is created, so a bad --format leaves no temporary file
  // behind.
  auto format = parseQueryFormat(o.format);
  if (!format) return format.error();
  std::unique_ptr<OutputFile> file;
  if (!o.output.empty()) {
    auto made = OutputFile::create(o.output);
    if (!made) return made.error();
    file = std::move(*made);
    // Ctrl+C ends the call instead of the process, so the file is cleaned up.
    env.signals();
  }
  v1::QueryDataRequest req;
  req.set_sql(sql);
  req.set_limit(limit);
  // The answer is read in place: a cell costs no allocation of its own.
  static const std::string kMethod =
      std::string("/") + v1::AdminService::service_full_name() + "/QueryData";
  // callRaw fills an undecoded ByteBuffer instead of a message, so QueryAnswer::parse can read the
  // bytes where they lie.
  grpc::ByteBuffer reply;
  if (auto err = env.cloud().callRaw("QueryData", kMethod, req, &reply)) {
    // Only when an output file exists and Ctrl+C cancelled the call does the error say the file
    // was not written; otherwise the call's own error is returned.
    if (file && env.signals().cancelled()) {
      return errs::User("interrupted: " + textfmt::quote(o.output) + " was not written", err);
    }
    return err;
  }
  // The pieces as they came, not copied into one: a 6 MB answer would
  // otherwise cost as many fresh pages again.
  auto slices = std::make_shared<std::vector<grpc::Slice>>();
  if (!reply.Dump(slices.get()).ok()) {
    return errs::Wrap("QueryData: ", errs::New("the answer cannot be read"));
  }
  std::vector<std::string_view> pieces;
  pieces.reserve(slices->size());
  for (const grpc::Slice& s : *slices) {
    // The views point into the slices' memory. The shared pointer passed as owner keeps those
    // slices alive as long as the answer.
    pieces.emplace_back(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  auto answer = QueryAnswer::parse(pieces, slices);
  if (!answer) return errs::Wrap("QueryData: ", answer.error());
  // Writes to the file when --output was given, else to env.out; the terminal flag decides whether
  // CSV is escaped.
  return writeOutput(env.out, env.term.isTerminal, file.get(), *format, *answer);
}

errs::Error runDataQuery(const QueryOptions& o, Env& env) {
  // The limit is checked before the SQL is built. The time arguments are checked while building
  // it, so --show-sql prints only SQL that passed both checks, without a cloud call.
  auto limit = checkLimit(o.limit);
  if (!limit) return limit.error();
  // The current time comes from env.clock, which sets the local midnights of today and yesterday.
  auto sql = buildDatasetSQL(o.args[0], o.since, o.until, o.station, *limit, env.clock.now());
  if (!sql) return sql.error();
  if (o.showSQL) {
    env.out << *sql << "\n";
    return {};
  }
  return runQuery(env, *sql, *limit, o.out);
}

errs::Error runDataSQLQuery(const SQLQueryOptions& o, Env& env) {
  auto limit = checkLimit(o.limit);
  if (!limit) return limit.error();
  // The format is checked before resolveSQL may read stdin, so a bad --format fails without
  // waiting on input; runQuery parses it again.
  if (auto format = parseQueryFormat(o.out.format); !format) return format.error();
  auto sql = resolveSQL(o.args, env);
  if (!sql) return sql.error();
  return runQuery(env, *sql, *limit, o.out);
}

std::unique_ptr<Command> newDataListCommand() {
  return makeVerb<ListOptions>({
      .use = "list",
      .shortHelp = "List available datasets",
      .longHelp = "Discovers available datasets from your organization's telemetry data.",
      .run = runDataList,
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
            // f.args collects the positional arguments into o.args.
            f.args(&o.args);
            f.string(&o.since, "since", "", "1h", "time range start (e.g. 30m, 6h, 7d)");
            f.string(&o.until, "until", "", "now", "time range end (e.g. now, 1h)");
            f.string(&o.station, "station", "", "", "filter by station ID");
            bindQueryOutput(f, o.out);
            f.integer(&o.limit, "limit", "", 1000, "maximum number of rows (max 10000)");
            f.boolean(&o.showSQL, "show-sql", "", false,
                      "print the generated ClickHouse SQL instead of executing");
          },
      .run = runDataQuery,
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
      .run = runDataSQLQuery,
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
