/*
 * Parses runbook references of the form source/name@version and resolves them against a runbook
 * list, producing user-facing errors. Parse splits the version off at the first @, checks the last
 * path segment as a slug and lowercases the owner/repo source. Resolve matches full references on
 * source and slug, and short ones by preferred source, then a unique slug, then a legacy runbook's
 * display name, comparing case-insensitively. resolveRunbook and its variants fetch the list, call
 * Resolve and add context to its failures. resolveRunbookID skips the listing when the text
 * already has a UUID form.
 */
#include "cli/internal/runbookslug/runbookslug.h"

#include <algorithm>
#include <cctype>

#include "common/pkg/textfmt/textfmt.h"

namespace runbookslug {

namespace {

// The failure of a reference that names no runbook; one value, so that
// IsNotFound recognises it through any wrapping.
const errs::Error& notFoundMarker() {
  static const errs::Error e = errs::New("not found");
  return e;
}

errs::Error notFound(std::string_view text) {
  return errs::User("no runbook named " + textfmt::quote(text), notFoundMarker());
}

bool slugChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// 1 to 100 characters of letters, digits, ".", "_" and "-", the first a
// letter or digit.
bool validSlug(std::string_view s) {
  // The length is checked first, so s[0] is read only on non-empty input. "-flash" fails on its
  // first character even though every character is allowed.
  if (s.empty() || s.size() > 100 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), slugChar);
}

// One or more letters, digits, ".", "_" or "-".
bool validSegment(std::string_view s) {
  // Unlike a slug, a segment may start with '.', '_' or '-' and has no length cap.
  return !s.empty() && std::all_of(s.begin(), s.end(), slugChar);
}

bool same(std::string_view a, std::string_view b) { return textfmt::equalFold(a, b); }

bool isLegacy(const v1::Runbook& rb) { return rb.source() == cloudtypes::kLegacySource; }

// Returns the first matching runbook in list order. Only runbooks that pass isLegacy can match by
// display name.
const v1::Runbook* legacyByDisplayName(std::string_view name,
                                       const std::vector<v1::Runbook>& list) {
  for (const auto& rb : list) {
    if (isLegacy(rb) && same(rb.name(), name)) return &rb;
  }
  return nullptr;
}

}  // namespace

std::string Ref::String() const {
  // For example, Source a/b, Name flash and Version 2 give "a/b/flash@2".
  std::string out = Short() ? Name : Source + "/" + Name;
  if (!Version.empty()) out += "@" + Version;
  return out;
}

std::string LongSlug(const v1::Runbook& rb) { return rb.source() + "/" + rb.slug(); }

bool IsNotFound(const errs::Error& err) { return errs::Is(err, notFoundMarker()); }

errs::Result<Ref> Parse(std::string_view text) {
  Ref ref;
  std::string_view front = text;
  // The version starts after the first @, so "x@1@2" has version "1@2". A trailing @ with nothing
  // after it is an error rather than an empty version.
  if (const size_t at = text.find('@'); at != std::string_view::npos) {
    if (at + 1 == text.size()) {
      return errs::New(textfmt::quote(text) + " names no version after the @");
    }
    ref.Version = std::string(text.substr(at + 1));
    front = text.substr(0, at);
  }
  // The last slash splits the name from the source, so "a/b/c" has source "a/b" and name "c".
  const size_t slash = front.rfind('/');
  std::string_view name = slash == std::string_view::npos ? front : front.substr(slash + 1);
  if (!validSlug(name)) {
    return errs::New(textfmt::quote(text) +
                     " is not a runbook name: use letters, digits, '.', '_' and '-', starting "
                     "with a letter or digit");
  }
  if (slash != std::string_view::npos) {
    std::string_view source = front.substr(0, slash);
    for (const std::string& piece : textfmt::split(source, "/")) {
      if (!validSegment(piece)) {
        return errs::New(textfmt::quote(text) +
                         " has a source that is not owner/repo: use letters, digits, '.', '_' "
                         "and '-' between slashes");
      }
    }
    // Only the source is lowercased; the name keeps its typed case, which Resolve's
    // case-insensitive comparisons accept.
    ref.Source = textfmt::toLower(source);
  }
  ref.Name = std::string(name);
  return ref;
}

Resolution Resolve(std::string_view text, std::string_view preferredSource,
                   const std::vector<v1::Runbook>& list) {
  Resolution r;
  auto parsed = Parse(text);
  if (parsed) {
    r.ref = *parsed;
    const Ref& ref = r.ref;
    // A full reference matches only on source and slug together. It gets no unique-slug fallback,
    // only the display-name second chance below.
    if (!ref.Short()) {
      for (const auto& rb : list) {
        if (same(rb.source(), ref.Source) && same(rb.slug(), ref.Name)) {
          r.runbook = rb;
          return r;
        }
      }
      r.err = notFound(text);
    } else {
      // The current repository's runbook wins outright when it has the slug, even if other sources
      // share it.
      if (!preferredSource.empty()) {
        for (const auto& rb : list) {
          if (same(rb.source(), preferredSource) && same(rb.slug(), ref.Name)) {
            r.runbook = rb;
            return r;
          }
        }
      }
      std::vector<const v1::Runbook*> matches;
      for (const auto& rb : list) {
        if (same(rb.slug(), ref.Name)) matches.push_back(&rb);
      }
      if (matches.size() == 1) {
        r.runbook = *matches[0];
        return r;
      }
      // Candidates are sorted by full name, and the typed version is added to each line so that
      // line can be retyped as it stands.
      if (matches.size() > 1) {
        std::sort(matches.begin(), matches.end(),
                  [](const auto* a, const auto* b) { return LongSlug(*a) < LongSlug(*b); });
        std::string msg = std::to_string(matches.size()) + " runbooks are named " +
                          textfmt::quote(ref.Name) + "; name one of them in full:";
        for (const auto* rb : matches) {
          msg += "\n  " + LongSlug(*rb);
          if (!ref.Version.empty()) msg += "@" + ref.Version;
        }
        r.err = errs::New(msg);
        return r;  // no second chance for an ambiguity
      }
      // When no slug matches, a legacy runbook whose display name equals the parsed name is taken.
      if (const v1::Runbook* legacy = legacyByDisplayName(ref.Name, list)) {
        r.runbook = *legacy;
        return r;
      }
      r.err = notFound(text);
    }
  } else {
    r.err = parsed.error();
  }
  // Second chance: a legacy runbook's display name, blanks and all.
  if (const v1::Runbook* legacy = legacyByDisplayName(text, list)) {
    return Resolution{*legacy, Ref{"", std::string(text), ""}, {}};
  }
  // Unparsable text with no / or @ is reported as not found rather than as a syntax problem, so
  // IsNotFound holds for it. Text containing / or @ keeps the parse error.
  if (!parsed && text.find_first_of("/@") == std::string_view::npos) {
    r.err = notFound(text);
  }
  r.ref = parsed ? *parsed : Ref{};
  return r;
}

errs::Result<std::pair<v1::Runbook, Ref>> resolveRunbook(const cloudtypes::ListRunbooksCall& list,
                                                         const RepoSource& current,
                                                         std::string_view text) {
  auto all = cloudtypes::listAllRunbooks(list);
  if (!all) return all.error();
  // A source that could not be read is not used as the preference, and its error is added as a
  // note to any failure.
  Resolution r = Resolve(text, current.err ? std::string_view() : current.source, *all);
  if (r.err) {
    std::string msg = r.err.text();
    if (current.err) {
      msg += "\n(the current repository was not used to choose: " + current.err.text() + ")";
    }
    // r.err is passed along with the new message, which keeps the not-found marker reachable for
    // IsNotFound.
    return errs::User(msg, r.err);
  }
  return std::make_pair(std::move(*r.runbook), std::move(r.ref));
}

errs::Result<v1::Runbook> resolveRunbookNoVersion(const cloudtypes::ListRunbooksCall& list,
                                                  const RepoSource& current,
                                                  std::string_view text) {
  auto found = resolveRunbook(list, current, text);
  if (!found) return found.error();
  // Any non-empty version is refused, and the message repeats it after @.
  if (!found->second.Version.empty()) {
    return errs::User("this command takes a runbook without @" + found->second.Version +
                      ": it works on every version");
  }
  return std::move(found->first);
}

namespace {

// 8-4-4-4-12 hexadecimal digits joined by dashes.
bool dashedUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Positions 8, 13, 18 and 23 must be dashes; every other position must be a hex digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

bool IsUUID(std::string_view text) {
  constexpr std::string_view kURN = "urn:uuid:";
  // Thirty-two characters are checked as bare hex. The braced and urn:uuid: forms drop their
  // wrapper before the dashed check, and the urn:uuid: prefix matches in any case.
  if (text.size() == 32) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return dashedUUID(text.substr(1, 36));
  }
  if (text.size() == kURN.size() + 36 && textfmt::asciiLower(text.substr(0, kURN.size())) == kURN) {
    return dashedUUID(text.substr(kURN.size()));
  }
  return dashedUUID(text);
}

errs::Result<std::string> resolveRunbookID(const cloudtypes::ListRunbooksCall& list,
                                           const RepoSource& current, std::string_view text) {
  // Text in a UUID form is returned unchanged without any listing, so it is never resolved as a
  // slug.
  if (IsUUID(text)) return std::string(text);
  auto rb = resolveRunbookNoVersion(list, current, text);
  if (!rb) return rb.error();
  return rb->runbook_id();
}

}  // namespace runbookslug
