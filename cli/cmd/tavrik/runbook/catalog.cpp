/*
 * Implements runbook list and runbook show. List sends one ListRunbooks request carrying the label
 * filters and the archived flag, then writes either a JSON array or a table that gains an ARCHIVED
 * column only when a listed runbook is archived. Show opens the cloud and resolves its argument
 * into a runbook and an optional @version, then takes one of two paths. A pushed runbook fetches
 * ListRunbookVersions and prints a header, a versions table and one manifest as YAML. A runbook
 * made before bundles fetches GetRunbook and prints its definition. Table and header texts pass
 * through terminalSafe, while JSON output writes the records as they are.
 */
#include "cli/cmd/tavrik/runbook/catalog.h"

#include <optional>
#include <ostream>

#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/cmd/tavrik/runbook/runbook_refs.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/imageref/imageref.h"
#include "cli/internal/logfollow/logfollow.h"
#include "cli/internal/runbookmanifest/legacy_yaml.h"
#include "cli/internal/yamltree/writer.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;
using textfmt::terminalSafe;

// Outside texts joined, each made safe for the terminal.
template <class Repeated>
std::string safeJoin(const Repeated& items, std::string_view sep) {
  // Each item is escaped on its own before the join, so the separator is never escaped and an item
  // can't merge with its neighbour into one sequence.
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(terminalSafe(item));
  return textfmt::join(out, sep);
}

// When the runbook was archived, to the second; "-" when it is not.
std::string formatArchived(const v1::Runbook& rb) {
  // formatTS only receives the timestamp when it is set, so an unarchived runbook shows "-" rather
  // than a formatted zero time.
  return rb.has_archived_at() ? formatTS(&rb.archived_at()) : "-";
}

std::string runbooksTable(const google::protobuf::RepeatedPtrField<v1::Runbook>& runbooks,
                          const std::string& registryHost) {
  // One pass over the list decides whether any runbook is archived. The ARCHIVED header and each
  // row's extra cell are added under the same flag, so every row keeps the header's width.
  bool archived = false;
  for (const auto& rb : runbooks) archived = archived || rb.has_archived_at();
  std::vector<std::string> headers = {"NAME",   "SOURCE", "SLUG",       "PRODUCTION",
                                      "LABELS", "IMAGE",  "DESCRIPTION"};
  if (archived) headers.push_back("ARCHIVED");
  std::vector<Row> rows;
  for (const auto& rb : runbooks) {
    // Empty labels show "-" so the cell is never blank. The image is shortened against
    // registryHost: in the tests, an image under the fake registry ending in /acme/flasher:3 shows
    // as flasher:3, while a docker.io reference stays whole.
    Row row = {terminalSafe(rb.name()),
               terminalSafe(rb.source()),
               terminalSafe(rb.slug()),
               terminalSafe(cloudtypes::productionVersionText(rb)),
               rb.labels().empty() ? "-" : safeJoin(rb.labels(), ","),
               terminalSafe(imageref::shortImageRef(rb.image(), registryHost)),
               terminalSafe(rb.description())};
    if (archived) row.push_back(formatArchived(rb));
    rows.push_back(std::move(row));
  }
  // Returns the table as text; the caller adds the final newline.
  return renderTableString(headers, rows);
}

// The error used by show's --format. List checks its format through wantJSON, which has a message
// of its own.
errs::Error badShowFormat(const std::string& format) {
  return errs::User("unknown --format " + textfmt::quote(format) +
                    ": expected text, plain, or json");
}

// The version to show: the named one, else the first listed (the
// production version, or the latest push when none is production); none
// when the runbook has no versions.
errs::Result<std::optional<v1::RunbookVersion>> pickVersion(
    const v1::ListRunbookVersionsResponse& resp, const std::string& named) {
  // An empty reply with no name is not an error. The caller still prints the header and an empty
  // table, just without a manifest section.
  if (named.empty()) {
    if (resp.versions().empty()) return std::optional<v1::RunbookVersion>();
    return std::optional<v1::RunbookVersion>(resp.versions(0));
  }
  // Exact, case-sensitive comparison: "feat/a" does not find "feat/A".
  for (const auto& v : resp.versions()) {
    if (v.version() == named) return std::optional<v1::RunbookVersion>(v);
  }
  // On a miss, the error names every version in reply order, each escaped, for example "versions:
  // main, feat/A, bare".
  std::vector<std::string> all;
  for (const auto& v : resp.versions()) all.push_back(terminalSafe(v.version()));
  return errs::User("the runbook has no version " + textfmt::quote(named) +
                    " (versions: " + textfmt::join(all, ", ") + ")");
}

// The first n characters of s.
std::string firstChars(std::string_view s, size_t n) {
  // end counts bytes. Each step advances by the byte width of one decoded code point, so a
  // multibyte character is never split. The loop stops when s runs out, so an n beyond the length
  // returns all of s. For example, commit "0123456789abcdef0123" with n = 12 gives "0123456789ab".
  size_t end = 0;
  for (size_t i = 0; i < n && end < s.size(); ++i)
    end += textfmt::decodeCodePoint(s.substr(end)).width;
  return std::string(s.substr(0, end));
}

std::string versionsTable(const v1::ListRunbookVersionsResponse& resp) {
  std::vector<Row> rows;
  for (const auto& v : resp.versions()) {
    // Prefers the pusher's display name, then the pusher's id, then "-". In the tests, a version
    // pushed by "u-2" with no name shows "u-2".
    std::string by = !v.pushed_by_name().empty() ? v.pushed_by_name()
                     : !v.pushed_by().empty()    ? v.pushed_by()
                                                 : "-";
    // An unset push time passes nullptr to formatTS, which the tests show printed as "-". An empty
    // commit shows "-" too, before any cut.
    rows.push_back({terminalSafe(v.version()), v.production() ? "yes" : "-",
                    v.commit().empty() ? "-" : terminalSafe(firstChars(v.commit(), 12)),
                    v.dirty() ? "yes" : "-", formatTS(v.has_pushed_at() ? &v.pushed_at() : nullptr),
                    terminalSafe(by)});
  }
  return renderTableString({"VERSION", "PRODUCTION", "COMMIT", "DIRTY", "PUSHED", "BY"}, rows);
}

// The manifest's JSON form read as YAML, every node in the writer's
// default style: block collections, scalars plain unless they must be
// quoted to keep their type.
yamltree::OutNode blockStyle(const yamltree::Document& doc) {
  return yamltree::toOutNode(doc.root());
}

// The manifest stored with the version as YAML; empty when none was stored.
errs::Result<std::string> manifestYAML(const v1::RunbookVersion& v) {
  // A version without a stored manifest yields the empty string, not an error. For a named version
  // this prints nothing, and in the full view it suppresses the manifest section.
  if (!v.has_manifest()) return std::string();
  // The manifest is rendered as one line of JSON first, which the YAML reader accepts as a
  // flow-style document.
  auto json = protoJSONLine(v.manifest());
  if (!json) return errs::Wrap("render manifest: ", json.error());
  // The JSON form has its keys sorted at every level.
  yamltree::Stream in(*json);
  // Only the first document of the stream is read. A stream holding none gives a null document,
  // reported just below as an error.
  auto doc = in.next();
  if (!doc) return errs::Wrap("render manifest: ", doc.error());
  if (!*doc) return errs::New("render manifest: the manifest's JSON form is empty");
  // Keys keep the JSON form's sorted order, so in the tests "command" comes before "container" and
  // "name" comes last.
  auto text = yamltree::write(blockStyle(**doc));
  if (!text) return errs::Wrap("render manifest: ", text.error());
  return text;
}

errs::Error writePushedRunbook(Env& env, const v1::Runbook& rb, const runbookslug::Ref& ref,
                               const v1::ListRunbookVersionsResponse& resp) {
  // The version is picked before anything is written, so an unknown @version fails with no partial
  // output.
  auto picked = pickVersion(resp, ref.Version);
  if (!picked) return picked.error();
  std::string manifest;
  if (*picked) {
    auto text = manifestYAML(**picked);
    if (!text) return text.error();
    manifest = std::move(*text);
  }
  // With @version only that version's manifest is written. When the version stored none, nothing
  // is written and the command still succeeds.
  if (!ref.Version.empty()) {
    env.out << manifest;
    return {};
  }
  env.out << "Runbook:     " << terminalSafe(runbookslug::LongSlug(rb)) << "\n";
  env.out << "Name:        " << terminalSafe(rb.name()) << "\n";
  if (!rb.description().empty())
    env.out << "Description: " << terminalSafe(rb.description()) << "\n";
  env.out << "Source:      " << terminalSafe(rb.source()) << "\n";
  if (!rb.labels().empty()) env.out << "Labels:      " << safeJoin(rb.labels(), ", ") << "\n";
  env.out << "Production:  "
          << (rb.production_version().empty() ? "none" : terminalSafe(rb.production_version()))
          << "\n";
  // The versions table is always written, even for a reply with no versions, where it shows only
  // its header.
  env.out << "\n" << versionsTable(resp) << "\n";
  // The manifest section needs both a picked version and a non-empty manifest. When the first
  // listed version stored none, the view ends after the table.
  if (*picked && !manifest.empty()) {
    env.out << "\nManifest of " << terminalSafe((*picked)->version()) << ":\n\n" << manifest;
  }
  return {};
}

errs::Error showPushedRunbook(Env& env, const v1::Runbook& rb, const runbookslug::Ref& ref,
                              const std::string& format) {
  // The format is checked before the versions request, so a bad format on a pushed runbook costs
  // only the listing call.
  if (format != "text" && format != "plain" && format != "json") return badShowFormat(format);
  v1::ListRunbookVersionsRequest req;
  req.set_runbook_id(rb.runbook_id());
  v1::ListRunbookVersionsResponse resp;
  if (auto err = env.cloud().call("ListRunbookVersions", &Stub::ListRunbookVersions, req, &resp)) {
    return err;
  }
  if (format != "json") return writePushedRunbook(env, rb, ref, resp);
  // Without @version, the JSON is the whole reply: the versions and the push history both.
  if (ref.Version.empty()) return writeProtoJSON(env.out, resp);
  auto picked = pickVersion(resp, ref.Version);
  if (!picked) return picked.error();
  // picked holds a value here, because pickVersion with a non-empty name either finds a version or
  // returns an error.
  return writeProtoJSON(env.out, **picked);
}

// The plain view of the record fetched by GetRunbook. The Name, ID and Image lines always print;
// every other line prints only when its field is set.
void writeLegacyPlain(Env& env, const v1::Runbook& rb) {
  env.out << "Name:        " << terminalSafe(rb.name()) << "\n";
  env.out << "ID:          " << terminalSafe(rb.runbook_id()) << "\n";
  if (!rb.description().empty())
    env.out << "Description: " << terminalSafe(rb.description()) << "\n";
  env.out << "Image:       "
          << terminalSafe(imageref::shortImageRef(rb.image(), imageref::displayRegistryHost()))
          << "\n";
  if (!rb.entry_point().empty())
    env.out << "Entry point: " << terminalSafe(rb.entry_point()) << "\n";
  if (rb.privileged()) env.out << "Privileged:  true (full host device access)\n";
  if (!rb.included_secret_keys().empty()) {
    env.out << "Secrets:     " << safeJoin(rb.included_secret_keys(), ", ") << "\n";
  }
  // Without inputs, the inputs header is left out as well.
  if (rb.inputs().empty()) return;
  env.out << "--- inputs ---\n";
  std::vector<Row> rows;
  for (const auto& in : rb.inputs()) {
    // The REQUIRED cell is empty rather than "-" when an input is optional.
    rows.push_back({terminalSafe(in.key()), terminalSafe(cloudtypes::runbookInputTypeText(in)),
                    in.required() ? "yes" : "", terminalSafe(in.default_value()),
                    terminalSafe(in.description())});
  }
  renderTable({"KEY", "TYPE", "REQUIRED", "DEFAULT", "DESCRIPTION"}, rows, env.out);
}

// A runbook made before bundles: its stored definition, fetched whole.
errs::Error showLegacyRunbook(Env& env, const v1::Runbook& listed, const runbookslug::Ref& ref,
                              const std::string& format) {
  // Refused before GetRunbook, since these runbooks have no versions to pick from.
  if (!ref.Version.empty()) {
    return errs::User("runbook " + textfmt::quote(listed.name()) +
                      " was created before bundles and has no versions to name");
  }
  v1::GetRunbookRequest req;
  req.set_runbook_id(listed.runbook_id());
  v1::GetRunbookResponse resp;
  if (auto err = env.cloud().call("GetRunbook", &Stub::GetRunbook, req, &resp)) return err;
  // A reply without a runbook is reported as a failure instead of printing a default record.
  if (!resp.has_runbook()) return errs::New("GetRunbook: the answer holds no runbook");
  const v1::Runbook& rb = resp.runbook();
  // Unlike the pushed path, the format is checked only after the fetch; an unknown one falls
  // through to the error at the end.
  if (format == "json") return writeProtoJSON(env.out, rb);
  if (format == "text") {
    auto text = runbookmanifest::legacyManifestYAML(rb);
    if (!text) return text.error();
    env.out << *text;
    return {};
  }
  if (format == "plain") {
    writeLegacyPlain(env, rb);
    return {};
  }
  return badShowFormat(format);
}

}  // namespace

errs::Error runRunbookList(const RunbookListOptions& o, Env& env) {
  // wantJSON rejects a bad format before the cloud is opened, so that case makes no request at
  // all.
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  if (auto err = env.cloud().open()) return err;
  v1::ListRunbooksRequest req;
  // Each --label value is sent as a single label, commas included; the filtering itself happens in
  // the reply.
  for (const auto& label : o.labels) req.add_labels(label);
  req.set_include_archived(o.archived);
  v1::ListRunbooksResponse resp;
  if (auto err = env.cloud().call("ListRunbooks", &Stub::ListRunbooks, req, &resp)) return err;
  // JSON is written even for an empty list, which the tests show printed as [].
  if (*json) return writeProtoListJSON(env.out, resp.runbooks());
  if (resp.runbooks().empty()) {
    env.out << "No runbooks.\n";
    return {};
  }
  env.out << runbooksTable(resp.runbooks(), imageref::displayRegistryHost()) << "\n";
  return {};
}

errs::Error runRunbookShow(const RunbookShowOptions& o, Env& env) {
  if (auto err = env.cloud().open()) return err;
  // o.args has exactly one element, enforced by ExactArgs(1). The returned ref carries the
  // @version part in Version, which is empty when none was given.
  auto found = resolveRunbook(env, o.args.at(0));
  if (!found) return found.error();
  const auto& [rb, ref] = *found;
  // The two paths differ in when they check the format and in whether a @version is allowed.
  if (!isPushedRunbook(rb)) return showLegacyRunbook(env, rb, ref, o.format);
  return showPushedRunbook(env, rb, ref, o.format);
}

namespace {

constexpr char kListLong[] =
    "List the organization's runbooks. Each row shows a runbook's source and its\n"
    "production version.\n"
    "\n"
    "--label keeps the runbooks that carry the label; a second --label narrows the\n"
    "list to those that carry both. Archived runbooks are left out unless you pass\n"
    "--archived. With --format json, prints an array with one object per runbook\n"
    "(an empty array when there are none).";

constexpr char kShowLong[] =
    "Show a runbook. Name it by its slug (owner/repo/name), or by its short slug when\n"
    "only one runbook in the organization has it.\n"
    "\n"
    "A pushed runbook prints its source, labels and production version, a table of\n"
    "its versions with the commit, dirty flag, time and person of each push, and the\n"
    "manifest of the production version (or of the most recently pushed version when\n"
    "none is production). With @version it prints only that version's manifest.\n"
    "With --format json it prints the versions and the push history, or with\n"
    "@version that one version.\n"
    "\n"
    "A runbook created before bundles prints the manifest that declares it.";

}  // namespace

// List binds no positional arguments, and the tests show that extra words after "list" are
// ignored.
std::unique_ptr<Command> newRunbookListCommand() {
  return makeVerb<RunbookListOptions>({
      .use = "list",
      .shortHelp = "List runbooks",
      .longHelp = kListLong,
      .flags =
          [](FlagBinder& f, RunbookListOptions& o) {
            // The shared --format flag, validated later by wantJSON, which accepts only text and
            // json.
            addFormatFlag(f, &o.format);
            f.stringArray(&o.labels, "label", "", {},
                          "show only runbooks that carry this label (repeatable; a runbook must "
                          "carry every one given)");
            f.boolean(&o.archived, "archived", "", false, "include archived runbooks");
          },
      .run = runRunbookList,
  });
}

std::unique_ptr<Command> newRunbookShowCommand() {
  return makeVerb<RunbookShowOptions>({
      .use = "show <slug>[@<version>]",
      .shortHelp = "Show a runbook's versions, or its definition",
      .longHelp = kShowLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, RunbookShowOptions& o) {
            // The slug lands in o.args, and runRunbookShow reads it as args.at(0).
            f.args(&o.args);
            // Unlike the other verbs' --format, show also takes plain.
            f.string(&o.format, "format", "", "text",
                     "output format: text (a runbook's versions and manifest), plain, or json");
          },
      .run = runRunbookShow,
  });
}

}  // namespace tavrik
