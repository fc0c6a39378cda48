// Runbook references: "owner/repo/name[@version]", or the short "name"
// when one runbook of the organisation has it, or a legacy runbook's
// display name; read, resolved against the organisation's runbook list,
// and every failure turned into a message for the user.
//
//   auto rb = runbookslug::resolveRunbookNoVersion(listCall, {}, "acme/fw/flash");
//   req.set_runbook_id(rb->runbook_id());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/errs/errs.h"

namespace runbookslug {

namespace v1 = tavrik::v1;

// A parsed reference.
struct Ref {
  std::string Source;   // owner/repo, lower case; empty in the short form
  std::string Name;     // the slug as typed
  std::string Version;  // everything after the first "@"; empty without one

  bool Short() const { return Source.empty(); }
  // Source "/" Name (Name alone when short), then "@" Version when set.
  std::string String() const;

  bool operator==(const Ref&) const = default;
};

// Reads a reference; its failures name the text.
errs::Result<Ref> Parse(std::string_view text);

// A runbook's full name: its source, "/" and its slug.
std::string LongSlug(const v1::Runbook& rb);

// What a resolution found: the runbook (none on failure), the reference as
// parsed, and the failure.
struct Resolution {
  std::optional<v1::Runbook> runbook;
  Ref ref;
  errs::Error err;
};

// Resolves text against list (in the server's order). preferredSource, when
// not empty, settles a short slug that several sources share. Names compare
// ignoring case.
Resolution Resolve(std::string_view text, std::string_view preferredSource,
                   const std::vector<v1::Runbook>& list);

// Whether err is the "no runbook named %q" failure of a resolution.
bool IsNotFound(const errs::Error& err);

// The working directory's repository source, or why it could not be read.
struct RepoSource {
  std::string source;
  errs::Error err;
};

// Lists every runbook and resolves text, the current repository's source
// preferred; a failed resolution is a user error, with a note when that
// source could not be read. A failed listing is returned unchanged.
errs::Result<std::pair<v1::Runbook, Ref>> resolveRunbook(const cloudtypes::ListRunbooksCall& list,
                                                         const RepoSource& current,
                                                         std::string_view text);
// As resolveRunbook, for commands that work on every version: a reference
// with a version fails.
errs::Result<v1::Runbook> resolveRunbookNoVersion(const cloudtypes::ListRunbooksCall& list,
                                                  const RepoSource& current, std::string_view text);

// Whether text is a UUID in one of its usual written forms: 36 characters
// with dashes (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx), the same in braces or
// after "urn:uuid:", or 32 hexadecimal digits; any case.
bool IsUUID(std::string_view text);

// The runbook id a filter names: a UUID as it stands, with no listing (the
// server judges it), else the id of resolveRunbookNoVersion's runbook.
errs::Result<std::string> resolveRunbookID(const cloudtypes::ListRunbooksCall& list,
                                           const RepoSource& current, std::string_view text);

}  // namespace runbookslug
