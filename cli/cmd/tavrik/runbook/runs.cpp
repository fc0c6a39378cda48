/*
 * Lists runbook runs from the Cloud. The flags fill a RunsOptions whose filters stay raw text
 * until runRunbookRuns has opened the Cloud and resolved any --runbook. applyRunFilters then
 * parses them, so a word that names no status, kind or time fails before ListRunbookRuns is sent.
 * The one response is printed as a JSON list or, through runsTable, as a table with control
 * characters escaped. timestampOf and padTS build protobuf Timestamps whose nanos stay within
 * 0..999999999, borrowing from or carrying into the seconds.
 */
#include "cli/cmd/tavrik/runbook/runs.h"

#include <ostream>

#include "cli/cmd/tavrik/runbook/files.h"
#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/cmd/tavrik/runbook/runbook_refs.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/timeparse/timeparse.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;
using google::protobuf::Timestamp;

constexpr int64_t kNanosPerSecond = 1000000000;

// C++ division truncates toward zero, so 1.5 s before the epoch first gives -1 s and -500000000
// ns; the branch below borrows a second, giving -2 s and 500000000 ns.
Timestamp timestampOf(std::chrono::system_clock::time_point t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  Timestamp ts;
  ts.set_seconds(secs);
  ts.set_nanos(static_cast<int32_t>(nanos));
  return ts;
}

// Used for the version and unit columns, where an empty value would leave a gap; the station name
// is not dashed.
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

// Only binds the flags; applyRunFilters checks the values later. --kind is a string slice, so the
// tests show "production,development" and a repeated --kind both add kinds.
void addRunFilterFlags(FlagBinder& f, RunFilters& o) {
  f.string(&o.status, "status", "", "",
           "only runs with this status: " + cloudtypes::runStatusNames());
  f.string(&o.runbookVersion, "runbook-version", "", "", "only runs of this runbook version");
  f.stringSlice(&o.kind, "kind", "", {},
                "only runs of this kind: " + cloudtypes::runKindNames() +
                    "; repeat the flag or separate kinds with commas for several");
  f.string(&o.since, "since", "", "",
           "only runs that started within this long, such as 24h, or since a time, such as "
           "2026-11-01T00:00:00Z");
}

// now comes from the caller so a --since duration counts back from its clock. The first filter
// that fails returns at once and leaves req partly filled.
errs::Error applyRunFilters(const RunFilters& filters, v1::ListRunbookRunsRequest& req,
                            std::chrono::system_clock::time_point now) {
  if (!filters.status.empty()) {
    // The tests show the word is read regardless of case: PASS and pass give the same status.
    auto status = cloudtypes::parseRunStatus(filters.status);
    if (!status) {
      return errs::User("--status must be " + cloudtypes::runStatusNames() + ", not " +
                        textfmt::quote(filters.status));
    }
    req.set_status(*status);
  }
  // Set even when empty; proto3 leaves an empty string out of the request.
  req.set_runbook_version(filters.runbookVersion);
  for (const auto& item : filters.kind) {
    auto kind = cloudtypes::parseRunKind(item);
    if (!kind) {
      return errs::User("--kind must be " + cloudtypes::runKindNames() + ", not " +
                        textfmt::quote(item));
    }
    req.add_kinds(*kind);
  }
  if (!filters.since.empty()) {
    auto after = timeparse::ParseSince(filters.since, now);
    // ParseSince's error passes on unchanged, so its wording about a negative duration or an
    // unknown unit such as 7d reaches the user.
    if (!after) return after.error();
    *req.mutable_started_after() = timestampOf(*after);
  }
  return {};
}

// Every cell goes through terminalSafe, so an escape sequence in a status reason prints as visible
// text; the nine cells follow the header order.
std::string runsTable(const std::vector<const v1::RunbookRun*>& runs) {
  std::vector<Row> rows;
  for (const auto* r : runs) {
    Row row = {r->run_id(),
               r->runbook_name(),
               orDash(r->runbook_version()),
               cloudtypes::runKindText(r->kind()),
               r->station_name(),
               orDash(r->unit_display_name()),
               cloudtypes::runStatusText(*r),
               cloudtypes::runDetail(*r),
               runFilesCell(r)};
    for (auto& cell : row) cell = textfmt::terminalSafe(cell);
    rows.push_back(std::move(row));
  }
  return renderTableString(
      {"RUN", "RUNBOOK", "VERSION", "KIND", "STATION", "UNIT", "STATUS", "DETAIL", "FILES"}, rows);
}

// Worked: 10 s 900000000 ns moved by 200 ms gives nanos 1100000000, carried to 11 s 100000000 ns;
// 10.2 s moved by -1.5 s gives 9 s and -300000000 ns, borrowed to 8 s 700000000 ns.
std::optional<Timestamp> padTS(const Timestamp* ts, std::chrono::nanoseconds d) {
  if (ts == nullptr) return std::nullopt;
  const int64_t dn = d.count();
  int64_t secs = ts->seconds() + dn / kNanosPerSecond;
  int64_t nanos = ts->nanos() + dn % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++secs;
  }
  Timestamp out;
  out.set_seconds(secs);
  out.set_nanos(static_cast<int32_t>(nanos));
  return out;
}

// --format is checked before the Cloud is opened, and a --runbook reference is resolved, with its
// ListRunbooks call, before the filters are parsed, so a bad --status given with --runbook still
// makes that call.
errs::Error runRunbookRuns(const RunsOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  if (auto err = env.cloud().open()) return err;

  v1::ListRunbookRunsRequest req;
  if (!o.runbook.empty()) {
    auto id = resolveRunbookID(env, o.runbook);
    if (!id) return id.error();
    req.set_runbook_id(*id);
  }
  // An id as typed: Station names are not looked up here.
  req.set_station_id(o.station);
  if (auto err = applyRunFilters(o.filters, req, env.clock.now())) return err;

  v1::ListRunbookRunsResponse resp;
  if (auto err = env.cloud().call("ListRunbookRuns", &Stub::ListRunbookRuns, req, &resp)) {
    return err;
  }
  // JSON lists the runs even when there are none, printing [].
  if (*json) return writeProtoListJSON(env.out, resp.runs());
  if (resp.runs().empty()) {
    env.out << "No runbook runs.\n";
    return {};
  }
  // The pointers point into resp, which lives until the table has been written.
  std::vector<const v1::RunbookRun*> runs;
  for (const auto& r : resp.runs()) runs.push_back(&r);
  env.out << runsTable(runs) << "\n";
  return {};
}

// No rule on positional arguments is set; the tests show a stray word is ignored and the runs are
// still listed.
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

}  // namespace tavrik
