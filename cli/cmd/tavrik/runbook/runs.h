// runbook runs: the organisation's runs, filtered by Station, runbook,
// status, version, kind and start time; and the run filters and table that
// other run listings share.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "tavrik/v1/admin_service.pb.h"

namespace tavrik {

class Env;
class FlagBinder;

// The filters of a run listing, as typed.
struct RunFilters {
  std::string status;
  std::string runbookVersion;
  std::vector<std::string> kind;
  std::string since;
};

// --status, --runbook-version, --kind and --since.
void addRunFilterFlags(FlagBinder& f, RunFilters& o);

// Fills the request's status, runbook_version, kinds and started_after
// from the filters; a word that names no status or kind, or a --since that
// is neither a duration nor a time, fails.
[[nodiscard]] errs::Error applyRunFilters(const RunFilters& filters,
                                          tavrik::v1::ListRunbookRunsRequest& req,
                                          std::chrono::system_clock::time_point now);

// The runs as a table (RUN, RUNBOOK, VERSION, KIND, STATION, UNIT, STATUS,
// DETAIL, FILES), the cloud's words escaped; no line break at the end.
std::string runsTable(const std::vector<const tavrik::v1::RunbookRun*>& runs);

// The timestamp moved by d; none stays none.
std::optional<google::protobuf::Timestamp> padTS(const google::protobuf::Timestamp* ts,
                                                 std::chrono::nanoseconds d);

struct RunsOptions {
  std::string format;
  std::string station;
  std::string runbook;
  RunFilters filters;
};

errs::Error runRunbookRuns(const RunsOptions& o, Env& env);

}  // namespace tavrik
