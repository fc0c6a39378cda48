/*
 * Implements the runbook delete and merge verbs. runRunbookDelete checks the arguments, settles
 * the target and opens the cloud connection, then sends a named runbook to archiveRunbook, a named
 * runbook@version to deleteOneVersion, and a bare --version to deleteBySource. runRunbookMerge
 * resolves two different runbooks and hands them to mergeRunbooks. Each changing path gathers
 * figures for a confirmation prompt first. Archive and single-version deletes list versions only
 * without --force; by-source removal and merge always make a dry run. The real call follows, and
 * the result is written either as one JSON value or as one line per change.
 */
#include "cli/cmd/tavrik/runbook/cleanup.h"

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/cmd/tavrik/runbook/runbook_refs.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/repoctx/repoctx.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;
using nlohmann::ordered_json;
using textfmt::quote;
using textfmt::terminalSafe;

// The singular word for a count of one, the plural word otherwise.
std::string plural(int64_t n, const std::string& one, const std::string& many) {
  // Only exactly one takes the singular, so zero and negative counts read as plural, e.g.
  // plural(0, "run", "runs") gives "runs".
  return n == 1 ? one : many;
}

// 1 gives "1 version", 0 gives "0 versions", 3 gives "3 versions".
std::string versionCount(int64_t n) {
  return std::to_string(n) + plural(n, " version", " versions");
}

// Notes that follow a question's mark: " First note; second note.", or
// nothing for none.
std::string sentence(const std::vector<std::string>& notes) {
  // With no notes the prompt ends right at its question mark.
  if (notes.empty()) return "";
  std::string s = " " + textfmt::join(notes, "; ") + ".";
  // Index 1 is the first letter after the leading space, so {"it is the last version, so the
  // runbook will be archived"} becomes " It is the last version, so the runbook will be archived."
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  s[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[1])));
  return s;
}

// One runbook a deletion touched.
struct runbookRemoval {
  // The display name: a long slug, a legacy runbook's stored name, or source/slug in a removal by
  // source.
  std::string runbook;
  // Empty when the whole runbook was archived; the key is then left out of the JSON.
  std::string version;
  bool wasProduction = false;
  bool archived = false;
};

// ordered_json keeps the key order runbook, version, was_production, archived. version appears
// only when set and was_production only when true, so {name, "", false, true} gives {"runbook":
// name, "archived": true}.
ordered_json removalsJSON(const std::vector<runbookRemoval>& removals) {
  ordered_json list = ordered_json::array();
  for (const auto& r : removals) {
    ordered_json entry = {{"runbook", r.runbook}};
    if (!r.version.empty()) entry["version"] = r.version;
    if (r.wasProduction) entry["was_production"] = true;
    entry["archived"] = r.archived;
    list.push_back(std::move(entry));
  }
  return list;
}

// One ListRunbookVersions call whose reply is returned whole; a failed call returns its error
// unchanged.
errs::Result<v1::ListRunbookVersionsResponse> listVersions(Env& env, const v1::Runbook& rb) {
  v1::ListRunbookVersionsRequest req;
  req.set_runbook_id(rb.runbook_id());
  v1::ListRunbookVersionsResponse resp;
  if (auto err = env.cloud().call("ListRunbookVersions", &Stub::ListRunbookVersions, req, &resp)) {
    return err;
  }
  return resp;
}

// The source a delete by source works on: --source (a remote address read
// as owner/repo), else the origin remote of the working directory's
// repository.
errs::Result<std::string> deleteSource(Env& env, const std::string& flag) {
  // An explicit --source is resolved against an empty repository context, so the working directory
  // plays no part in it.
  if (!flag.empty()) {
    auto resolved = repoctx::resolveSource(repoctx::Info{}, flag);
    if (!resolved) return resolved.error();
    return resolved->source;
  }
  std::error_code ec;
  // The error_code overload turns an unreadable working directory into an error instead of an
  // exception.
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return errs::New("cannot read the working directory: " + ec.message());
  auto info = repoctx::Detect(env.callBase(), cwd, repoctx::processEnv);
  if (!info) {
    // The repository error's text goes into a user error, which also keeps the original error
    // attached.
    return errs::User("cannot read the Git repository: " + info.error().text(), info.error());
  }
  auto resolved = repoctx::resolveSource(*info, "");
  if (!resolved) return resolved.error();
  // Resolution can succeed yet find no source; its problem text is shown indented on the next
  // line.
  if (resolved->source.empty()) {
    return errs::User("cannot tell which source to use:\n  " + resolved->problem);
  }
  return resolved->source;
}

// Drops every version of the runbook, which archives it.
errs::Error archiveRunbook(Env& env, const RunbookDeleteOptions& o, bool json,
                           const v1::Runbook& rb) {
  // Pushed runbooks are named by their long slug, legacy ones by their stored name.
  const std::string name = isPushedRunbook(rb) ? runbookslug::LongSlug(rb) : rb.name();
  if (!o.force) {
    auto versions = listVersions(env, rb);
    if (!versions) return versions.error();
    // The count and the production note exist only for the prompt, so --force skips the listing
    // call entirely.
    std::string what = "its " + versionCount(versions->versions_size());
    if (!rb.production_version().empty()) {
      what += " (the production version " + quote(rb.production_version()) + " among them)";
    }
    auto yes = confirmPrompt(env, "Archive " + terminalSafe(name) + "? This removes " + what +
                                      ". Runs and results are kept, and a push restores it.");
    if (!yes) return yes.error();
    // A declined prompt is not an error: nothing is deleted and nothing is written.
    if (!*yes) return {};
  }
  v1::DeleteRunbookRequest req;
  req.set_runbook_id(rb.runbook_id());
  v1::DeleteRunbookResponse resp;
  if (auto err = env.cloud().call("DeleteRunbook", &Stub::DeleteRunbook, req, &resp)) return err;
  if (json) {
    // The single entry has no version and archived true; versions_removed comes from the service's
    // reply, not the earlier listing.
    ordered_json out = {{"runbooks", removalsJSON({{name, "", false, true}})},
                        {"versions_removed", resp.versions_removed()}};
    return writeJSONValue(env.out, out);
  }
  env.out << "Archived " << terminalSafe(name) << " (" << versionCount(resp.versions_removed())
          << " removed)\n";
  return {};
}

errs::Error deleteOneVersion(Env& env, const RunbookDeleteOptions& o, bool json,
                             const v1::Runbook& rb, const std::string& version) {
  // Reached only for a reference with a version, so the name is always the long slug.
  const std::string name = runbookslug::LongSlug(rb);
  // With --force nothing is listed: a missing version is the service's to refuse.
  if (!o.force) {
    auto versions = listVersions(env, rb);
    if (!versions) return versions.error();
    const v1::RunbookVersion* found = nullptr;
    for (const auto& v : versions->versions()) {
      if (v.version() == version) {
        found = &v;
        break;
      }
    }
    // An unlisted version fails as a user error before any deleting call is made.
    if (found == nullptr)
      return errs::User(terminalSafe(name) + " has no version " + quote(version));
    std::vector<std::string> notes;
    if (found->production()) {
      notes.push_back(quote(version) + " is the production version, so the runbook will have none");
    }
    // The version was found, so a list of one means it is the only version.
    if (versions->versions_size() == 1) {
      notes.push_back("it is the last version, so the runbook will be archived");
    }
    // For a version that is both production and last, the two notes follow the question mark
    // joined by "; " with the first capitalised.
    auto yes = confirmPrompt(env, "Remove version " + quote(version) + " of " + terminalSafe(name) +
                                      "?" + sentence(notes));
    if (!yes) return yes.error();
    if (!*yes) return {};
  }
  v1::DeleteRunbookVersionRequest req;
  req.set_runbook_id(rb.runbook_id());
  req.set_version(version);
  v1::DeleteRunbookVersionResponse resp;
  if (auto err =
          env.cloud().call("DeleteRunbookVersion", &Stub::DeleteRunbookVersion, req, &resp)) {
    return err;
  }
  if (json) {
    ordered_json out = {
        {"runbooks", removalsJSON({{name, version, resp.was_production(), resp.archived()}})}};
    return writeJSONValue(env.out, out);
  }
  env.out << "Removed " << terminalSafe(name + "@" + version) << "\n";
  // The archived line rests on the reply's flag, not on what the listing predicted.
  if (resp.archived())
    env.out << "Archived " << terminalSafe(name) << ": that was its last version\n";
  return {};
}

// The slugs of the runbooks a removal by source touches, in reply order.
std::vector<std::string> matchSlugs(const v1::DeleteRunbookVersionsBySourceResponse& resp) {
  std::vector<std::string> slugs;
  // The slugs are made terminal-safe here because they are joined straight into the prompt.
  for (const auto& r : resp.removed()) slugs.push_back(terminalSafe(r.slug()));
  return slugs;
}

errs::Error deleteBySource(Env& env, const RunbookDeleteOptions& o, bool json,
                           const std::string& source) {
  // The dry run is made even with --force, because an empty result ends the command without a real
  // removal call.
  v1::DeleteRunbookVersionsBySourceRequest req;
  req.set_source(source);
  req.set_version(o.version);
  req.set_dry_run(true);
  v1::DeleteRunbookVersionsBySourceResponse dry;
  if (auto err = env.cloud().call("DeleteRunbookVersionsBySource",
                                  &Stub::DeleteRunbookVersionsBySource, req, &dry)) {
    return err;
  }
  // No match means no prompt and no second call; JSON output is then an empty runbooks array.
  if (dry.removed().empty()) {
    if (json) return writeJSONValue(env.out, ordered_json{{"runbooks", ordered_json::array()}});
    env.out << "No runbook of " << terminalSafe(source) << " has a version " << quote(o.version)
            << "\n";
    return {};
  }
  if (!o.force) {
    // With 3 matches, 1 production and 2 archived, the notes become " 1 of them is the production
    // version; 2 have no other version and will be archived."
    int production = 0, archived = 0;
    for (const auto& r : dry.removed()) {
      production += r.was_production() ? 1 : 0;
      archived += r.archived() ? 1 : 0;
    }
    std::vector<std::string> notes;
    if (production >= 1) {
      notes.push_back(std::to_string(production) + " of them " + plural(production, "is", "are") +
                      " the production version");
    }
    if (archived >= 1) {
      notes.push_back(std::to_string(archived) + " " + plural(archived, "has", "have") +
                      " no other version and will be archived");
    }
    const int n = dry.removed_size();
    auto yes = confirmPrompt(
        env, "Remove version " + quote(o.version) + " from " + std::to_string(n) + " " +
                 plural(n, "runbook", "runbooks") + " of " + terminalSafe(source) + " (" +
                 textfmt::join(matchSlugs(dry), ", ") + ")?" + sentence(notes));
    if (!yes) return yes.error();
    if (!*yes) return {};
  }
  // The same request is reused with only dry_run flipped. The report comes from this reply, which
  // may list other runbooks than the dry run did.
  req.set_dry_run(false);
  v1::DeleteRunbookVersionsBySourceResponse done;
  if (auto err = env.cloud().call("DeleteRunbookVersionsBySource",
                                  &Stub::DeleteRunbookVersionsBySource, req, &done)) {
    return err;
  }
  std::vector<runbookRemoval> removals;
  for (const auto& r : done.removed()) {
    // The name is built as source/slug, not from a runbook record.
    removals.push_back({source + "/" + r.slug(), o.version, r.was_production(), r.archived()});
  }
  if (json) return writeJSONValue(env.out, ordered_json{{"runbooks", removalsJSON(removals)}});
  for (const auto& r : removals) {
    env.out << "Removed " << terminalSafe(r.runbook + "@" + r.version)
            << (r.archived ? " (archived: its last version)" : "") << "\n";
  }
  return {};
}

// Shared by the counting and the real merge; only dry_run differs between the two calls.
errs::Result<v1::MergeRunbookResponse> mergeCall(Env& env, const v1::Runbook& from,
                                                 const v1::Runbook& to, bool dryRun) {
  v1::MergeRunbookRequest req;
  req.set_source_runbook_id(from.runbook_id());
  req.set_target_runbook_id(to.runbook_id());
  req.set_dry_run(dryRun);
  v1::MergeRunbookResponse resp;
  if (auto err = env.cloud().call("MergeRunbook", &Stub::MergeRunbook, req, &resp)) return err;
  return resp;
}

// Counts what the merge moves, asks, merges and reports what it moved.
errs::Error mergeRunbooks(Env& env, const RunbookMergeOptions& o, bool json,
                          const v1::Runbook& from, const v1::Runbook& to) {
  const std::string fromName = runbookslug::LongSlug(from);
  const std::string toName = runbookslug::LongSlug(to);
  auto dry = mergeCall(env, from, to, true);
  if (!dry) return dry.error();
  // The dry run's count appears only in the prompt; the report uses the real call's runs_moved.
  const int counted = dry->runs_moved();
  if (!o.force) {
    auto yes = confirmPrompt(env, "Merge " + terminalSafe(fromName) + " into " +
                                      terminalSafe(toName) + "? " + std::to_string(counted) + " " +
                                      plural(counted, "run", "runs") + " will move and " +
                                      terminalSafe(fromName) +
                                      " will be archived. This cannot be undone.");
    if (!yes) return yes.error();
    // Declining leaves both runbooks untouched: no second MergeRunbook call is made.
    if (!*yes) return {};
  }
  auto done = mergeCall(env, from, to, false);
  if (!done) return done.error();
  const int moved = done->runs_moved();
  if (json) {
    return writeJSONValue(env.out,
                          ordered_json{{"from", fromName}, {"to", toName}, {"runs_moved", moved}});
  }
  env.out << "Merged " << terminalSafe(fromName) << " into " << terminalSafe(toName) << " ("
          << moved << " " << plural(moved, "run", "runs") << " moved); " << terminalSafe(fromName)
          << " is archived\n";
  return {};
}

}  // namespace

errs::Error runRunbookDelete(const RunbookDeleteOptions& o, Env& env) {
  // The format is checked first, so a bad --format fails before any other check or call.
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  const bool named = !o.args.empty();
  // A runbook argument excludes both --source and --version.
  if (named && (!o.source.empty() || !o.version.empty())) {
    return errs::User("name a runbook, or pass --source and --version, not both");
  }
  // --source given alone, without --version, also lands here.
  if (!named && o.version.empty()) {
    return errs::User(
        "name a runbook (acme/firmware/flash or acme/firmware/flash@<version>), or pass --version "
        "to remove a version from every runbook of a source");
  }
  // The source is settled before anything is asked of the cloud.
  std::string source;
  // The source is resolved before the connection opens, so a failed repository lookup makes no
  // cloud call.
  if (!named) {
    auto found = deleteSource(env, o.source);
    if (!found) return found.error();
    source = std::move(*found);
  }
  if (auto err = env.cloud().open()) return err;
  if (!named) return deleteBySource(env, o, *json, source);
  auto found = resolveRunbook(env, o.args[0]);
  if (!found) return found.error();
  const auto& [rb, ref] = *found;
  // A reference carrying @version removes that one version; without one the whole runbook is
  // archived.
  if (!ref.Version.empty()) return deleteOneVersion(env, o, *json, rb, ref.Version);
  return archiveRunbook(env, o, *json, rb);
}

errs::Error runRunbookMerge(const RunbookMergeOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  if (auto err = env.cloud().open()) return err;
  // ExactArgs(2) guarantees two arguments here. If <from> fails to resolve, <to> is never looked
  // up.
  auto from = resolveRunbookNoVersion(env, o.args.at(0));
  if (!from) return from.error();
  auto to = resolveRunbookNoVersion(env, o.args.at(1));
  if (!to) return to.error();
  // Ids are compared rather than argument text, so two spellings of one runbook are refused before
  // any merge call.
  if (from->runbook_id() == to->runbook_id()) {
    return errs::User(terminalSafe(o.args[0]) + " and " + terminalSafe(o.args[1]) +
                      " are the same runbook");
  }
  return mergeRunbooks(env, o, *json, *from, *to);
}

namespace {

constexpr char kDeleteLong[] =
    "Remove a runbook version, archive a runbook, or remove a version from every\n"
    "runbook of a source.\n"
    "\n"
    "  tavrik runbook delete acme/firmware/flash@feat/a\n"
    "      Remove one version. Removing a runbook's last version archives it.\n"
    "\n"
    "  tavrik runbook delete acme/firmware/flash\n"
    "      Archive the runbook, dropping every version.\n"
    "\n"
    "  tavrik runbook delete --source acme/firmware --version feat/a\n"
    "      Remove the version from every runbook of the source, without naming\n"
    "      them; a runbook left with no version is archived. --source defaults to\n"
    "      the Git origin remote, as it does for push.\n"
    "\n"
    "Needs the runbooks.author permission. An archived runbook is hidden from\n"
    "'runbook list' (see its --archived flag), cannot be started, and keeps its runs\n"
    "and results; pushing to it restores it. Deleting the production version leaves\n"
    "the runbook with none, and the most recently pushed version then shows as the\n"
    "default. The command asks for confirmation stating how many versions go;\n"
    "--force skips the prompt.";

constexpr char kMergeLong[] =
    "Move every run of <from> to <to>, then archive <from>: for a runbook that was\n"
    "renamed or moved to another repository, or a legacy runbook that has been\n"
    "pushed again from its repository.\n"
    "\n"
    "The runs keep the name, version and inputs they ran with and join the history\n"
    "and reports of <to>. The step aliases of <to> win over those of <from>. A legacy\n"
    "runbook also loses its stored script, entry point and input defaults.\n"
    "\n"
    "A merge cannot be undone. It is refused when the two are the same runbook, when\n"
    "<to> is archived, or when <from> has a queued or running run. Needs the\n"
    "runbooks.author permission. The command asks for confirmation stating how many\n"
    "runs move; --force skips the prompt.";

}  // namespace

std::unique_ptr<Command> newRunbookDeleteCommand() {
  // MaximumNArgs(1) allows zero arguments, which is the by-source form; runRunbookDelete enforces
  // the --version requirement.
  return makeVerb<RunbookDeleteOptions>({
      .use = "delete [<slug>[@<version>]]",
      .aliases = {"rm"},
      .shortHelp = "Remove a runbook version, archive a runbook, or remove a version from a source",
      .longHelp = kDeleteLong,
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, RunbookDeleteOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
            // Both --source and --version are rejected alongside a runbook argument, by the check
            // in runRunbookDelete.
            f.string(&o.source, "source", "", "",
                     "owner/repo whose runbooks lose --version (default: the origin remote); "
                     "without a runbook argument");
            f.string(&o.version, "version", "", "",
                     "version to remove from every runbook of --source, such as a deleted branch");
          },
      .run = runRunbookDelete,
  });
}

std::unique_ptr<Command> newRunbookMergeCommand() {
  // ExactArgs(2) makes the argument parser reject any other count before runRunbookMerge runs.
  auto cmd = makeVerb<RunbookMergeOptions>({
      .use = "merge <from> <to>",
      .shortHelp = "Move one runbook's run history to another and archive the first",
      .longHelp = kMergeLong,
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, RunbookMergeOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
          },
      .run = runRunbookMerge,
  });
  // The example is set on the built command, after makeVerb has returned it.
  cmd->example = "  tavrik runbook merge \"Flash firmware\" acme/firmware/flash";
  return cmd;
}

}  // namespace tavrik
