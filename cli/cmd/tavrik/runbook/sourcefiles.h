// The GitHub files a runbook's file input can take, as the cloud lists them
// for the Station a run would go to: `runbook source list`, and for
// `runbook run` the choices KEY=release:TAG and KEY=run:NUMBER, each turned
// into the cloud's reference of one listed file.
//
//   auto split = splitSourceChoices(declared, values);
//   auto refs = resolveSourceChoices(lister, "flash-os", rb.runbook_id(), split.choices, station);
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/runbook/runinputs.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/v1/admin_service.pb.h"
#include "tavrik/v1/types.pb.h"

namespace tavrik {

class Env;

struct SourceListOptions {
  std::vector<std::string> args;
  std::string format;
  std::string station;
  std::string search;
  int64_t page = 1;
  bool prereleases = false;
  bool refresh = false;
};

errs::Error runRunbookSourceList(const SourceListOptions& o, Env& env);

// The Station id a run would go to: --station resolved, else the active
// Station. Fails with "no target station: ..." when none results, for
// whatever reason (the reason stays as the cause).
errs::Result<std::string> targetStationID(Env& env, const std::string& stationFlag);

// The one call the source listing makes.
using sourceLister = std::function<errs::Result<tavrik::v1::ListRunbookSourceFilesResponse>(
    const tavrik::v1::ListRunbookSourceFilesRequest&)>;
// ListRunbookSourceFiles on the run's cloud session.
sourceLister adminSourceLister(Env& env);

// Page n (from 1), reached by following the cloud's page tokens from the
// first page; refresh goes out with the first request only.
errs::Result<tavrik::v1::ListRunbookSourceFilesResponse> fetchSourcePage(
    const sourceLister& list, const std::string& runbookID, const std::string& key,
    const std::string& stationID, const std::string& search, int64_t page, bool prereleases,
    bool refresh);

// The page as a table of releases or of workflow runs, its page line and
// when the cloud read it from GitHub, written in one piece.
[[nodiscard]] errs::Error writeSourceFiles(std::ostream& w,
                                           const tavrik::v1::ListRunbookSourceFilesResponse& reply,
                                           int64_t page);

// "default", "latest" and "prerelease", those that apply, joined by ", ".
std::string sourceFileMarks(const tavrik::v1::RunbookSourceFile& f);

// A value that names a source file: "release:" or "run:" and what follows.
struct sourceChoice {
  std::string prefix;
  std::string value;

  bool operator==(const sourceChoice&) const = default;
};
struct splitChoices {
  Params plain;
  std::map<std::string, sourceChoice> choices;
};
// Takes out the values of file inputs with a GitHub source that begin with
// their source's prefix ("release:" for releases, "run:" for workflow
// artifacts); every other value stays as it is.
splitChoices splitSourceChoices(const DeclaredInputs& declared, const Params& values);

// Each choice, in key order, resolved to the reference of the file it
// names; the first failure ends it. runbookNamed is the runbook as the user
// typed it, for the hints of the messages.
errs::Result<std::vector<tavrik::v1::RunbookSourceChoice>> resolveSourceChoices(
    const sourceLister& list, const std::string& runbookNamed, const std::string& runbookID,
    const std::map<std::string, sourceChoice>& choices, const std::string& stationID);

// The reference of the file of the release tagged exactly tag.
errs::Result<std::string> findReleaseReference(const sourceLister& list,
                                               const std::string& runbookNamed,
                                               const std::string& runbookID,
                                               const std::string& stationID, const std::string& key,
                                               const std::string& tag);
// The reference of the artifact of workflow run number ("12" or "#12").
errs::Result<std::string> findRunReference(const sourceLister& list,
                                           const std::string& runbookNamed,
                                           const std::string& runbookID,
                                           const std::string& stationID, const std::string& key,
                                           const std::string& number);
// The reference of the first listed file that matches, searching at most
// 10 pages; "" when none does.
errs::Result<std::string> searchSource(
    const sourceLister& list, const std::string& runbookID, const std::string& stationID,
    bool prereleases, const std::string& key, const std::string& search,
    const std::function<bool(const tavrik::v1::RunbookSourceFile&)>& match);

// Where each file input of a started run came from, one "Input <key>:
// <origin>" line each, for the inputs the cloud recorded a source of.
void announceChosenFiles(std::ostream& w, const tavrik::v1::RunbookRun& run);

}  // namespace tavrik
