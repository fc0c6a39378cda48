/*
 * Lists and picks files from the GitHub source of a runbook's file input, through the Cloud's
 * ListRunbookSourceFiles. Every read goes through a sourceLister, a function from request to
 * reply; adminSourceLister makes one that calls the Cloud. For the list verb, fetchSourcePage
 * follows page tokens to one page and writeSourceFiles prints it. For a run, splitSourceChoices
 * picks out -p values such as release:<tag> or run:<number>, and resolveSourceChoices turns each
 * into a file reference via searchSource, which reads at most kSearchPages pages.
 * announceChosenFiles reports where a run's file inputs came from.
 */
#include "cli/cmd/tavrik/runbook/sourcefiles.h"

#include <charconv>
#include <optional>
#include <ostream>
#include <sstream>

#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/cmd/tavrik/runbook/runbook_refs.h"
#include "cli/cmd/tavrik/runbook/files.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/imageref/imageref.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;

// Prefixes a -p value takes to choose a GitHub file: release:<tag> for a release source,
// run:<number> for a workflow artifact source.
constexpr char kRelease[] = "release:";
constexpr char kRun[] = "run:";
// How many pages a choice is searched for.
constexpr int kSearchPages = 10;

// The date only, in UTC whatever the local zone.
std::string utcDate(const google::protobuf::Timestamp& ts) {
  return textfmt::formatTime(ts.seconds(), "%Y-%m-%d", /*utc=*/true);
}

std::string sizeText(uint64_t size) { return imageref::humanizeBytes(static_cast<int64_t>(size)); }

v1::ListRunbookSourceFilesRequest listRequest(const std::string& runbookID, const std::string& key,
                                              const std::string& stationID,
                                              const std::string& search, bool prereleases) {
  v1::ListRunbookSourceFilesRequest req;
  req.set_runbook_id(runbookID);
  req.set_key(key);
  req.set_station_id(stationID);
  req.set_search(search);
  req.set_include_prereleases(prereleases);
  return req;
}

// A decimal int64: one optional "+" or "-", then decimal digits only (no blanks,
// no base prefix, no "_"), within -2^63 .. 2^63-1; none otherwise.
std::optional<int64_t> parseInt64(std::string_view s) {
  // Worked: "+12" gives 12, "--5" fails on the second sign, "12a" fails because parsing stops
  // before the end, and "-9223372036854775808" is within the negative limit and becomes the lowest
  // int64.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses a lone sign and a second sign, as in "--5".
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // A negative value may reach 2^63, one more than the positive limit.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // 0 - magnitude wraps in unsigned arithmetic, so a magnitude of 2^63 gives the bit pattern of
  // the lowest int64.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

// A failed lookup and a target with an empty ID give the same message; the first also keeps the
// cause.
errs::Result<std::string> targetStationID(Env& env, const std::string& stationFlag) {
  const char kNoTarget[] = "no target station: use --station or run 'tavrik station use'";
  auto target = resolveStationTarget(env, stationFlag);
  if (!target) return errs::User(kNoTarget, target.error());
  if (target->ID.empty()) return errs::User(kNoTarget);
  return target->ID;
}

// The lister holds env by reference, so it may only be called while env lives.
sourceLister adminSourceLister(Env& env) {
  return [&env](const v1::ListRunbookSourceFilesRequest& req)
             -> errs::Result<v1::ListRunbookSourceFilesResponse> {
    v1::ListRunbookSourceFilesResponse resp;
    if (auto err = env.cloud().call("ListRunbookSourceFiles",
                                    &v1::AdminService::Stub::ListRunbookSourceFiles, req, &resp)) {
      return err;
    }
    return resp;
  };
}

// Page N costs N calls, since each page's token comes only with the page before it. Asking for
// page 5 of a two-page list fails with "the list has 2 page(s); there is no page 5". page must be
// at least 1, which runRunbookSourceList checks.
errs::Result<v1::ListRunbookSourceFilesResponse> fetchSourcePage(
    const sourceLister& list, const std::string& runbookID, const std::string& key,
    const std::string& stationID, const std::string& search, int64_t page, bool prereleases,
    bool refresh) {
  std::string token;
  for (int64_t i = 1;; ++i) {
    auto req = listRequest(runbookID, key, stationID, search, prereleases);
    req.set_page_token(token);
    // GitHub is asked once: later pages come from the cloud's copy.
    req.set_refresh(refresh && i == 1);
    auto reply = list(req);
    if (!reply) return reply.error();
    // The wanted page is returned whole, with its own next_page_token for the footer.
    if (i == page) return reply;
    if (reply->next_page_token().empty()) {
      return errs::User("the list has " + std::to_string(i) + " page(s); there is no page " +
                        std::to_string(page));
    }
    token = reply->next_page_token();
  }
}

// For example "default, latest"; empty when no mark applies.
std::string sourceFileMarks(const v1::RunbookSourceFile& f) {
  std::vector<std::string> marks;
  if (f.is_default()) marks.push_back("default");
  if (f.is_github_latest()) marks.push_back("latest");
  if (f.prerelease()) marks.push_back("prerelease");
  return textfmt::join(marks, ", ");
}

errs::Error writeSourceFiles(std::ostream& w, const v1::ListRunbookSourceFilesResponse& reply,
                             int64_t page) {
  // The text is built in a buffer and written once, so one check at the end catches a closed
  // output.
  std::ostringstream text;
  if (reply.files().empty()) {
    text << "No file matches this input's source.\n";
  } else {
    // The first file sets the columns for the whole page: a workflow run number above 0 means an
    // artifact list.
    const bool runs = reply.files(0).workflow_run_number() > 0;
    std::vector<std::string> headers =
        runs ? std::vector<std::string>{"RUN", "COMMIT", "FILE", "SIZE", "STARTED", ""}
             : std::vector<std::string>{"TAG", "RELEASE", "FILE", "SIZE", "PUBLISHED", ""};
    std::vector<Row> rows;
    for (const auto& f : reply.files()) {
      if (runs) {
        // The commit is cut to 7 characters, and ".zip" is added since each artifact is a zip.
        rows.push_back({"#" + std::to_string(f.workflow_run_number()),
                        textfmt::terminalSafe(f.commit_sha().substr(0, 7)),
                        textfmt::terminalSafe(f.asset_name()) + ".zip", sizeText(f.size()),
                        utcDate(f.published_at()), sourceFileMarks(f)});
      } else {
        rows.push_back({textfmt::terminalSafe(f.release_tag()),
                        textfmt::terminalSafe(f.release_name()),
                        textfmt::terminalSafe(f.asset_name()), sizeText(f.size()),
                        utcDate(f.published_at()), sourceFileMarks(f)});
      }
    }
    text << renderTableString(headers, rows) << "\n";
    // Gives, for example, "Page 2; older releases are on page 3 (--page 3)." when a next token
    // exists.
    text << "\nPage " << page;
    if (!reply.next_page_token().empty()) {
      text << "; older " << (runs ? "runs" : "releases") << " are on page " << page + 1
           << " (--page " << page + 1 << ")";
    }
    text << ".\n";
  }
  // Printed even when no file matched, with a note when the reply is marked stale.
  if (reply.has_fetched_at()) {
    text << "Read from GitHub at "
         << textfmt::formatTime(reply.fetched_at().seconds(), "%Y-%m-%d %H:%M:%S UTC", true);
    if (reply.stale()) text << " (GitHub could not be asked, so this list may be out of date)";
    text << ".\n";
  }
  w << text.str();
  w.flush();
  // A failed write leaves the stream bad after the flush.
  if (!w) return errs::New("write standard output: the output was closed");
  return {};
}

// Only a file input with a release or actions source gets a prefix. A value that starts with its
// input's prefix becomes a choice: FIRMWARE=release:v1.4 gives prefix release: and value v1.4.
// Every other value, such as run:12 on a release input or any undeclared key, stays plain.
splitChoices splitSourceChoices(const DeclaredInputs& declared, const Params& values) {
  std::map<std::string, std::string> prefixes;
  for (const auto& in : declared) {
    if (in.type() != v1::RUNBOOK_INPUT_TYPE_FILE || !in.has_source()) continue;
    if (in.source().has_release()) {
      prefixes[in.key()] = kRelease;
    } else if (in.source().has_actions()) {
      prefixes[in.key()] = kRun;
    }
  }
  splitChoices out;
  for (const auto& [key, value] : values) {
    auto it = prefixes.find(key);
    // rfind from position 0 only tests whether the value starts with the prefix.
    if (it != prefixes.end() && value.rfind(it->second, 0) == 0) {
      out.choices[key] = {it->second, value.substr(it->second.size())};
    } else {
      out.plain[key] = value;
    }
  }
  return out;
}

// The text goes to the Cloud's search, and each returned file is then checked with match, which is
// exact. The result is the first match's reference, or an empty string when none of up to
// kSearchPages pages matches, which callers read as not found. No refresh is asked for, so the
// Cloud's cached list is read.
errs::Result<std::string> searchSource(
    const sourceLister& list, const std::string& runbookID, const std::string& stationID,
    bool prereleases, const std::string& key, const std::string& search,
    const std::function<bool(const v1::RunbookSourceFile&)>& match) {
  std::string token;
  for (int i = 1; i <= kSearchPages; ++i) {
    auto req = listRequest(runbookID, key, stationID, search, prereleases);
    req.set_page_token(token);
    auto reply = list(req);
    if (!reply) return reply.error();
    for (const auto& f : reply->files()) {
      if (match(f)) return f.reference();
    }
    if (reply->next_page_token().empty()) break;
    token = reply->next_page_token();
  }
  return std::string();
}

errs::Result<std::string> findReleaseReference(const sourceLister& list,
                                               const std::string& runbookNamed,
                                               const std::string& runbookID,
                                               const std::string& stationID, const std::string& key,
                                               const std::string& tag) {
  // Prereleases are included so a prerelease tag can still be chosen by name.
  auto ref = searchSource(list, runbookID, stationID, /*prereleases=*/true, key, tag,
                          [&](const v1::RunbookSourceFile& f) { return f.release_tag() == tag; });
  if (!ref) return ref.error();
  if (!ref->empty()) return ref;
  return errs::User("input " + key + ": no release tagged " + textfmt::quote(tag) +
                        " has a file that matches the input's source; nothing was uploaded (see "
                        "'tavrik runbook source list " +
                        runbookNamed + " " + key + " --search " + tag + "')",
                    errs::New("no release file for the tag"));
}

errs::Result<std::string> findRunReference(const sourceLister& list,
                                           const std::string& runbookNamed,
                                           const std::string& runbookID,
                                           const std::string& stationID, const std::string& key,
                                           const std::string& number) {
  std::string_view digits = number;
  if (!digits.empty() && digits[0] == '#') digits.remove_prefix(1);
  // Worked: "12", "#12", "+12" and "012" all give 12 and search for "#12"; "#", "0", "-3" and
  // "abc" fail before any call.
  auto n = parseInt64(digits);
  if (!n || *n <= 0) {
    return errs::New("input " + textfmt::quote(key) + ": " + textfmt::quote(number) +
                     " is not a workflow run number");
  }
  // Searching with the # form matches the run number alone, not a commit that starts with the
  // digits.
  const std::string run = "#" + std::to_string(*n);
  auto ref =
      searchSource(list, runbookID, stationID, /*prereleases=*/false, key, run,
                   [&](const v1::RunbookSourceFile& f) { return f.workflow_run_number() == *n; });
  if (!ref) return ref.error();
  if (!ref->empty()) return ref;
  return errs::User("input " + key + ": workflow run " + run +
                        " has no unexpired artifact that matches the input's source, or did not "
                        "succeed on its branch; nothing was uploaded (see 'tavrik runbook source "
                        "list " +
                        runbookNamed + " " + key + " --search " + run + "')",
                    errs::New("no artifact for the run"));
}

// Choices are resolved in key order with one search each; the first input that fails stops the
// rest, and nothing is returned.
errs::Result<std::vector<v1::RunbookSourceChoice>> resolveSourceChoices(
    const sourceLister& list, const std::string& runbookNamed, const std::string& runbookID,
    const std::map<std::string, sourceChoice>& choices, const std::string& stationID) {
  std::vector<v1::RunbookSourceChoice> out;
  for (const auto& [key, choice] : choices) {
    const bool release = choice.prefix == kRelease;
    // A bare "release:" or "run:" carries no tag or number.
    if (choice.value.empty()) {
      return errs::New("input " + textfmt::quote(key) + ": give the " +
                       (release ? "release tag" : "workflow run number") + " after " +
                       textfmt::quote(choice.prefix));
    }
    auto ref =
        release ? findReleaseReference(list, runbookNamed, runbookID, stationID, key, choice.value)
                : findRunReference(list, runbookNamed, runbookID, stationID, key, choice.value);
    if (!ref) return ref.error();
    v1::RunbookSourceChoice c;
    c.set_key(key);
    c.set_reference(*ref);
    out.push_back(std::move(c));
  }
  return out;
}

// Inputs whose source describes as empty are skipped; the flush makes the lines show before
// whatever is printed next.
void announceChosenFiles(std::ostream& w, const v1::RunbookRun& run) {
  for (const auto& f : run.file_inputs()) {
    const std::string origin = describeRunFileSource(&f);
    if (origin.empty()) continue;
    w << "Input " << textfmt::terminalSafe(f.key()) << ": " << textfmt::terminalSafe(origin)
      << "\n";
  }
  w.flush();
}

// --format and --page fail before the Cloud is opened, and the station is found before the runbook
// lookup.
errs::Error runRunbookSourceList(const SourceListOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  if (o.page < 1) return errs::New("--page counts from 1, got " + std::to_string(o.page));
  if (auto err = env.cloud().open()) return err;
  auto station = targetStationID(env, o.station);
  if (!station) return station.error();
  auto rb = resolveRunbookNoVersion(env, o.args[0]);
  if (!rb) return rb.error();
  auto reply = fetchSourcePage(adminSourceLister(env), rb->runbook_id(), o.args[1], *station,
                               o.search, o.page, o.prereleases, o.refresh);
  if (!reply) return reply.error();
  // JSON is the Cloud's reply for that page only, with no page footer.
  if (*json) return writeProtoJSON(env.out, *reply);
  return writeSourceFiles(env.out, *reply, o.page);
}

// The runbook source group: the GitHub files a runbook's file input can take.
namespace {

// Long help for source list, describing the Cloud's paging and search rules.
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

// ExactArgs(2) ensures args[0] and args[1] exist for runRunbookSourceList; --page starts at 1.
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
