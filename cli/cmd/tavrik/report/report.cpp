// The report command: run analytics computed by the Cloud, written as text
// tables, CSV or JSON.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/runbook/runbook_refs.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/timeparse/timeparse.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;
using ordered_json = nlohmann::ordered_json;

// Default start of the window for every report but control-chart when --since is empty: runs that
// started within the last 720 hours of the environment clock.
constexpr auto kDefaultWindow = std::chrono::hours(720);

// Report words to ReportKind values; "bench-failures" is the retired
// spelling of "station-failures".
const std::map<std::string, int>& reportKinds() {
  // Function-local static, so the map is built once on first use. Both spellings map to the same
  // value, so runReport treats them alike, down to the Station branch. Lookup is exact and
  // case-sensitive: "Yield" is rejected.
  static const std::map<std::string, int> kinds = {
      {"yield", 1},       {"pareto", 2},           {"control-chart", 3},
      {"reliability", 4}, {"station-failures", 5}, {"bench-failures", 5},
  };
  return kinds;
}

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

// Filled by the flag binder in newReportCommand and read only by runReport. Empty strings mean the
// flag was not given.
struct ReportOptions {
  // Exactly one positional word, enforced by ExactArgs(1), so runReport may read args[0] without a
  // size check.
  std::vector<std::string> args;
  std::string runbook;
  std::string station;
  std::string step;
  std::string observation;
  std::string input;
  std::string since;
  std::string runbookVersion;
  // Signed so a negative or over-large --limit can be parsed; runReport clamps it into the
  // request's unsigned 32-bit field.
  int64_t limit = 0;
  // Defaults to "table"; runReport rejects anything but table, csv or json before any cloud call.
  std::string format;
  // Empty means env.out. When set, the finished text replaces the file in one write after
  // everything else succeeded.
  std::string output;
};

// ---- Rendering

// A stat's value: a yield as a percentage with one decimal, anything else
// with four significant digits.
std::string formatStat(const v1::ReportStat& stat) {
  const std::string& label = stat.label();
  const double v = stat.value();
  // The suffix test is case-sensitive: "First-pass yield" 0.975 gives "97.5%", while "Mean Yield"
  // 1/3 falls through to "0.3333".
  constexpr std::string_view kYield = "yield";
  if (label.size() >= kYield.size() &&
      label.compare(label.size() - kYield.size(), kYield.size(), kYield) == 0) {
    return textfmt::formatFixed(v * 100, 1) + "%";
  }
  // Checked after the yield branch, so only non-yield stats get these spellings; %g alone would
  // print "nan" or "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Four significant digits: 12345.6 becomes "1.235e+04". The 64-byte buffer holds any %.4g
  // double.
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::toupper defined for bytes above 127. Each byte is mapped
  // on its own, so non-ASCII letters pass through unchanged.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The cells of a row, one per column: missing ones empty, surplus ones dropped.
std::vector<const v1::ReportCell*> cellsOf(const v1::ReportTable& table, const v1::ReportRow& row) {
  // Sized by the columns, so every writer indexes columns and cells in step. The pointers point
  // into row and are valid only while the report lives.
  std::vector<const v1::ReportCell*> out(table.columns_size(), nullptr);
  // A row with fewer cells leaves trailing nullptrs, and cells beyond the last column are never
  // reached.
  for (int i = 0; i < table.columns_size() && i < row.cells_size(); ++i) out[i] = &row.cells(i);
  return out;
}

// Text layout for people. Cloud strings go through terminalSafe before they reach the writer, so
// control bytes are shown escaped. Tables are separated by a blank line, and stats follow the
// tables.
void writeReportTable(std::ostream& w, const v1::Report& report) {
  for (int t = 0; t < report.tables_size(); ++t) {
    const auto& table = report.tables(t);
    if (t > 0) w << "\n";
    w << textfmt::terminalSafe(table.title()) << "\n";
    // An empty table prints its title and this line but no header row.
    if (table.rows().empty()) {
      w << "No runs counted.\n";
      continue;
    }
    std::vector<std::string> headers;
    // Upper-cased before escaping, so the escape text itself is left as produced.
    for (const auto& col : table.columns())
      headers.push_back(textfmt::terminalSafe(upper(col.label())));
    std::vector<Row> rows;
    for (const auto& row : table.rows()) {
      Row cells;
      for (const v1::ReportCell* cell : cellsOf(table, row)) {
        const std::string text = cell == nullptr ? "" : cell->text();
        // A missing cell and an empty text both show as "-", so no column is blank in the rendered
        // grid.
        cells.push_back(text.empty() ? "-" : textfmt::terminalSafe(text));
      }
      rows.push_back(std::move(cells));
    }
    // renderTableString pads each column to its widest cell and draws the rule under the headers.
    w << renderTableString(headers, rows) << "\n";
  }
  // Stats come after all tables and their blank line, one "label: value" per line in the order the
  // Cloud sent them.
  if (!report.stats().empty()) {
    w << "\n";
    for (const auto& stat : report.stats()) {
      w << textfmt::terminalSafe(stat.label()) << ": " << formatStat(stat) << "\n";
    }
  }
}

// A CSV field: in double quotes, each inner quote doubled, when it holds a comma, a
// double quote, CR or LF, begins with white space (Unicode's too) or is exactly \.
// forTerminal escapes its controls first, so the quotes fit what is shown.
void writeCSVField(std::ostream& w, const std::string& text, bool forTerminal) {
  // Escaping happens before the quoting decision, so the quotes fit the escaped text the terminal
  // shows. Tabs stay raw there, as CSV allows.
  const std::string field = forTerminal ? terminalSafeKeepingTabs(text) : text;
  // An empty field is never quoted and prints nothing between its commas.
  bool quote = field == "\\.";
  if (!quote && !field.empty()) {
    quote = field.find_first_of(",\"\r\n") != std::string::npos;
    if (!quote) {
      // A leading white space character, Unicode's included.
      std::string_view rest = field;
      // trimSpace drops white space at both ends, so a shorter result that also starts later means
      // leading white space. " a" is quoted, while "a " keeps its start and is written bare.
      quote = textfmt::trimSpace(rest).size() != rest.size() &&
              textfmt::trimSpace(rest).data() != rest.data();
    }
  }
  if (!quote) {
    w << field;
    return;
  }
  // Doubling each inner quote: the text a "b" is written as "a ""b""".
  w << '"';
  for (char c : field) {
    if (c == '"') w << '"';
    w << c;
  }
  w << '"';
}

// The tables' records; forTerminal when w is a terminal, where the cloud's
// texts are escaped as the table escapes them.
errs::Error writeReportCSV(std::ostream& w, const v1::Report& report, bool forTerminal) {
  // One header record of column keys (not labels), then one record per row. Tables are separated
  // by an empty line, and a table without rows still writes its header.
  for (int t = 0; t < report.tables_size(); ++t) {
    const auto& table = report.tables(t);
    if (t > 0) w << "\n";
    // Every record has as many fields as the table has columns, because cellsOf pads short rows
    // and cuts long ones.
    auto record = [&](const std::vector<std::string>& fields) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) w << ',';
        writeCSVField(w, fields[i], forTerminal);
      }
      w << '\n';
    };
    std::vector<std::string> keys;
    for (const auto& col : table.columns()) keys.push_back(col.key());
    record(keys);
    for (const auto& row : table.rows()) {
      std::vector<std::string> fields;
      const auto cells = cellsOf(table, row);
      for (size_t i = 0; i < cells.size(); ++i) {
        const v1::ReportCell* cell = cells[i];
        // A missing cell becomes an empty field, so "2026-11-01,0.5,3," keeps its fourth column.
        if (cell == nullptr) {
          fields.emplace_back();
        } else if (table.columns(static_cast<int>(i)).type() == v1::REPORT_COLUMN_TYPE_RATIO &&
                   cell->has_number()) {
          // Ratio cells are written as their number, not their display text: "50%" with number 0.5
          // is written 0.5, and 1e-05 stays 1e-05. A ratio cell without a number falls back to its
          // text.
          fields.push_back(textfmt::formatFloatG(cell->number()));
        } else {
          fields.push_back(cell->text());
        }
      }
      record(fields);
    }
    // Checked per table so a failing stream stops before writing the next table.
    w.flush();
    if (!w) return errs::New("write failed");
  }
  return {};
}

errs::Error writeReportJSON(std::ostream& w, const v1::Report& report) {
  // Output shape: {tables:[{title, rows}], stats:{label:value}, runs:[...]}, in that key order,
  // because ordered_json keeps insertion order.
  ordered_json tables = ordered_json::array();
  for (const auto& table : report.tables()) {
    ordered_json rows = ordered_json::array();
    for (const auto& row : table.rows()) {
      // Members in byte order of their names; a cell keyed "runs" wins.
      std::map<std::string, ordered_json> members;
      // Set before the cells so that a column keyed "runs" overwrites it. The yield test table has
      // such a column, so its rows show "runs": 3, not the run ids. With no run ids the member is
      // null.
      members["runs"] =
          row.run_ids().empty()
              ? ordered_json(nullptr)
              : ordered_json(std::vector<std::string>(row.run_ids().begin(), row.run_ids().end()));
      const auto cells = cellsOf(table, row);
      for (size_t i = 0; i < cells.size(); ++i) {
        const v1::ReportCell* cell = cells[i];
        // Cells past the end of a short row are left out of the object entirely, rather than
        // written as null.
        if (cell == nullptr) continue;
        const auto& col = table.columns(static_cast<int>(i));
        // Only number and ratio columns may emit a JSON number. Time and text columns always emit
        // their text, even when the cell carries a number.
        const bool numeric = col.type() == v1::REPORT_COLUMN_TYPE_NUMBER ||
                             col.type() == v1::REPORT_COLUMN_TYPE_RATIO;
        // A numeric column whose cell has no number falls back to its text, so "a": "1" stays a
        // string. Empty text gives null.
        if (numeric && cell->has_number()) {
          members[col.key()] = cell->number();
        } else if (!cell->text().empty()) {
          members[col.key()] = cell->text();
        } else {
          members[col.key()] = nullptr;
        }
      }
      ordered_json obj = ordered_json::object();
      // Copying out of the std::map puts the members in byte order of their keys, since
      // ordered_json keeps insertion order.
      for (auto& [k, v] : members) obj[k] = std::move(v);
      rows.push_back(std::move(obj));
    }
    ordered_json t;
    t["title"] = table.title();
    t["rows"] = std::move(rows);
    tables.push_back(std::move(t));
  }
  // Keyed by label, so a repeated label keeps only its last value. The map also sorts the stats by
  // label.
  std::map<std::string, double> statValues;
  for (const auto& stat : report.stats()) statValues[stat.label()] = stat.value();
  ordered_json stats = ordered_json::object();
  for (const auto& [k, v] : statValues) stats[k] = v;
  ordered_json runs = ordered_json::array();
  for (const auto& run : report.runs()) {
    ordered_json r;
    // "dut" and "unit" both carry the unit name.
    r["dut"] = run.unit_name();
    r["run"] = run.run_id();
    r["runbook"] = run.runbook_name();
    // Only the seconds are formatted, so the nanos are dropped: 1793525400 s plus 500 ns prints as
    // 09:30:00Z. An unset time prints as the epoch.
    r["started_at"] = textfmt::formatRFC3339(run.started_at().seconds(), true);
    r["station"] = run.station_name();
    r["status"] = cloudtypes::runStatusLabel(run.status());
    r["unit"] = run.unit_name();
    runs.push_back(std::move(r));
  }
  ordered_json top;
  top["tables"] = std::move(tables);
  top["stats"] = std::move(stats);
  top["runs"] = std::move(runs);
  auto text = encodeJSONText(top, /*htmlEscape=*/true);
  if (!text) return text.error();
  w << *text << "\n";
  w.flush();
  if (!w) return errs::New("write failed");
  return {};
}

// ---- The command

// Replaces path with text: the file is created (or truncated) only now,
// once the whole output is ready.
errs::Error writeOutputFile(const std::string& path, const std::string& text) {
  // O_TRUNC empties an existing file, so a shorter new report leaves none of the old bytes. Mode
  // 0666 is narrowed by the process umask, and O_CLOEXEC keeps the descriptor out of child
  // processes.
  fd::Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) {
    return errs::Wrap("create output file: ",
                      errs::New("open " + path + ": " + errs::ErrnoText(errno)));
  }
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from done until the whole text
  // is written.
  while (done < text.size()) {
    ssize_t n = write(file.get(), text.data() + done, text.size() - done);
    // A write interrupted by a signal before writing anything is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return errs::Wrap("write output file: ",
                        errs::New("write " + path + ": " + errs::ErrnoText(errno)));
    }
    done += static_cast<size_t>(n);
  }
  // Close errors are reported too, since some file systems report a failed write only at close.
  if (file.close() != 0) {
    return errs::Wrap("write output file: ",
                      errs::New("close " + path + ": " + errs::ErrnoText(errno)));
  }
  return {};
}

errs::Error runReport(const ReportOptions& o, Env& env) {
  const auto& kinds = reportKinds();
  // Safe to index because the verb declares ExactArgs(1).
  auto kind = kinds.find(o.args[0]);
  // Both checks run before the cloud session opens, so a bad word or format makes no call.
  if (kind == kinds.end()) {
    return errs::User("unknown report " + textfmt::quote(o.args[0]) +
                      ": choose yield, pareto, control-chart, reliability or station-failures");
  }
  // The format match is case-sensitive: "JSON" is rejected.
  if (o.format != "table" && o.format != "csv" && o.format != "json") {
    return errs::User("unknown format " + textfmt::quote(o.format) + " (use table, csv, or json)");
  }

  v1::GetReportRequest req;
  req.set_kind(static_cast<v1::ReportKind>(kind->second));
  req.set_step_key(o.step);
  req.set_observation(o.observation);
  req.set_input_name(o.input);
  req.set_runbook_version(o.runbookVersion);
  // The field is unsigned 32-bit: 0 leaves the count to the report.
  req.set_limit(
      static_cast<uint32_t>(std::clamp<int64_t>(o.limit, 0, std::numeric_limits<uint32_t>::max())));

  const auto now = env.clock.now();
  std::optional<std::chrono::system_clock::time_point> after;
  // An explicit --since applies to every kind, including control-chart.
  if (!o.since.empty()) {
    auto t = timeparse::ParseSince(o.since, now);
    if (!t) return t.error();
    after = *t;
  } else if (kind->second != v1::REPORT_KIND_CONTROL_CHART) {
    after = now - kDefaultWindow;
  }
  if (after) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(after->time_since_epoch()).count();
    // C++ division truncates toward zero, so a time before the epoch needs this fix-up to keep
    // nanos in [0, 1e9). For example, ns = -1 gives secs 0 and nanos -1, which becomes secs -1 and
    // nanos 999999999.
    int64_t secs = ns / 1000000000;
    int64_t nanos = ns % 1000000000;
    if (nanos < 0) {
      nanos += 1000000000;
      --secs;
    }
    req.mutable_started_after()->set_seconds(secs);
    req.mutable_started_after()->set_nanos(static_cast<int32_t>(nanos));
  }

  CloudSession& cloud = env.cloud();
  // Opened before name resolution, because both resolvers query the Cloud.
  if (auto err = cloud.open()) return err;
  // Taken for both "station-failures" and "bench-failures". --runbook is then ignored, just as
  // --station is ignored by the other kinds.
  if (kind->second == v1::REPORT_KIND_BENCH_FAILURES) {
    auto target = resolveStationTarget(env, o.station);
    if (!target) return target.error();
    req.set_station_id(target->ID);
  } else {
    // Checked only here, because station reports need no runbook.
    if (o.runbook.empty()) return errs::User("--runbook is required");
    // Accepts a full or short slug and refuses one with an @version. The version filter goes
    // through --runbook-version instead.
    auto rb = resolveRunbookNoVersion(env, o.runbook);
    if (!rb) return rb.error();
    req.set_runbook_id(rb->runbook_id());
  }

  v1::Report report;
  // On failure the Cloud's error is returned before anything is written, leaving the output file
  // untouched.
  if (auto err = cloud.call("GetReport", &Stub::GetReport, req, &report)) return err;

  // The whole output first, so that a failure leaves any file as it was.
  std::ostringstream text;
  if (o.format == "table") {
    writeReportTable(text, report);
  } else if (o.format == "csv") {
    // CSV is escaped for the terminal only when it goes to stdout and stdout is a terminal. A file
    // or pipe gets the Cloud's bytes unchanged.
    if (auto err = writeReportCSV(text, report, o.output.empty() && env.term.isTerminal)) {
      return err;
    }
  } else if (auto err = writeReportJSON(text, report)) {
    return err;
  }
  // The file is opened only now, after the call and the formatting have succeeded.
  if (!o.output.empty()) return writeOutputFile(o.output, text.str());
  env.out << text.str();
  env.out.flush();
  return {};
}

}  // namespace

std::unique_ptr<Command> newReportCommand() {
  // makeVerb binds the flags into a fresh ReportOptions and passes it to runReport with the
  // environment.
  auto cmd = makeVerb<ReportOptions>({
      .use = "report <yield|pareto|control-chart|reliability|station-failures>",
      .shortHelp =
          "Analytics across runs: yield, step Pareto, control chart, reliability, Station failures",
      .longHelp = kReportLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, ReportOptions& o) {
            // Collects the positional words that ExactArgs(1) has already checked.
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
            // 0 means the report's own count; negative values are clamped to 0 by runReport.
            f.integer(&o.limit, "limit", "", 0,
                      "most rows, or chart points (default: the report's own)");
            f.string(&o.format, "format", "", "table", "output format: table, csv, json");
            f.string(&o.output, "output", "o", "", "write output to file instead of stdout");
          },
      .run = runReport,
  });
  cmd->example = kReportExample;
  // The retired spelling "bench-failures" is left out of this list but still accepted by
  // reportKinds.
  cmd->validArgs = {"yield", "pareto", "control-chart", "reliability", "station-failures"};
  return cmd;
}

}  // namespace tavrik
