// The checks of single values that the manifest's rules use.
#include <re2/re2.h>

#include <array>
#include <string>

#include "cli/internal/runbookmanifest/runbookmanifest.h"
#include "common/pkg/textfmt/textfmt.h"

namespace runbookmanifest {

namespace {

constexpr std::string_view kReservedPrefix = "TAVRIK_";

// Names that the shell or libc reads; a secret or input of that name would
// change how the container's programs behave.
constexpr std::array<std::string_view, 13> kWellKnown = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL",    "PWD",   "OLDPWD",
    "TERM", "LANG", "TZ",   "IFS",     "HOSTNAME", "TMPDIR"};

// substr(0, n) stops at the end of s, so a shorter s just compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Like each Check function here, returns an empty string when the value passes and the message
// otherwise. The static pattern is compiled once; FullMatch needs the whole name to match, so 1A
// or A-B fail and _A passes.
std::string CheckEnvVarName(std::string_view name) {
  static const RE2 pattern("[A-Za-z_][A-Za-z0-9_]*");
  if (!RE2::FullMatch(name, pattern)) return "the key must be a valid environment-variable name";
  // The comparison is case-sensitive, so the prefix in lower case passes.
  if (startsWith(name, kReservedPrefix)) {
    return "the " + std::string(kReservedPrefix) + " prefix is reserved for the platform";
  }
  return "";
}

std::string CheckManifestEnvVarName(std::string_view name) {
  if (std::string msg = CheckEnvVarName(name); !msg.empty()) return msg;
  // Only exact, case-sensitive matches count, so path passes; the LC_ test below covers every
  // locale variable such as LC_ALL.
  for (std::string_view known : kWellKnown) {
    if (name == known)
      return "the name is a well-known environment variable that the shell or libc reads";
  }
  if (startsWith(name, "LC_")) {
    return "the name is a well-known environment variable that the shell or libc reads";
  }
  return "";
}

std::string CheckRepoPath(std::string_view path) {
  // A path of spaces alone counts as empty, but the checks below use the path untrimmed.
  if (textfmt::trimSpace(path).empty()) return "the path must not be empty";
  if (path.find('\\') != std::string_view::npos) return "use / as the path separator";
  // path is non-empty here. A second byte of ':' marks a drive-letter path such as C:x.
  if (path[0] == '/' || (path.size() >= 2 && path[1] == ':')) {
    return "the path must be relative to the repository root, not absolute";
  }
  // Climbing out of the root and naming the root itself are judged on the cleaned form, not on the
  // raw text.
  const std::string clean = textfmt::cleanPath(path);
  if (clean == ".." || startsWith(clean, "../"))
    return "the path must stay inside the repository root";
  if (clean == ".") return "the path must name a file or a pattern, not the root itself";
  return "";
}

std::string CheckPattern(std::string_view what, std::string_view pattern, std::string_view owner) {
  if (pattern.empty()) return std::string(owner) + " needs a " + std::string(what) + " pattern";
  // Length is checked before compiling, so an over-long pattern is never built; turning log_errors
  // off keeps a bad user pattern out of RE2's log.
  if (pattern.size() > kMaxPatternBytes) {
    return "the " + std::string(what) + " pattern is longer than " +
           std::to_string(kMaxPatternBytes) + " bytes";
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return "the " + std::string(what) + " pattern is not a valid regular expression";
  return "";
}

std::string CheckWorkflow(std::string_view name) {
  const bool ok = !name.empty() && name.size() <= kMaxPatternBytes &&
                  name.find_first_of("/\\ ") == std::string_view::npos &&
                  (endsWith(name, ".yml") || endsWith(name, ".yaml"));
  return ok ? ""
            : "an actions source needs the workflow file name, such as build.yml, with no "
              "directory";
}

std::string CheckBranch(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kMaxPatternBytes &&
            name.find_first_of(" ~^:?*[\\") == std::string_view::npos;
  // Control codes are checked on decoded code points, so C1 codes written as two UTF-8 bytes are
  // caught too.
  for (char32_t r : textfmt::codePoints(name)) {
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) ok = false;
  }
  return ok ? "" : "an actions source needs a valid branch name";
}

bool ValidSlug(std::string_view text) {
  static const RE2 pattern("[A-Za-z0-9][A-Za-z0-9._-]*");
  // The length is counted in bytes and tested first; the pattern asks for a letter or digit first,
  // so .x and -x fail, as does an empty text.
  return text.size() <= kMaxSlugLength && RE2::FullMatch(text, pattern);
}

errs::Result<std::string> Slug(std::string_view fileName) {
  // Trailing slashes are removed but a lone / stays, then the last segment is taken:
  // runbooks/flash.yaml/ gives flash.yaml and the slug flash.
  std::string_view base = fileName;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) {
    base = base.substr(slash + 1);
  }
  if (base.empty()) base = ".";
  std::string_view stem;
  if (endsWith(base, ".yaml")) {
    stem = base.substr(0, base.size() - 5);
  } else if (endsWith(base, ".yml")) {
    stem = base.substr(0, base.size() - 4);
  } else {
    return errs::New(textfmt::quote(base) +
                     " is not a Runbook manifest: the file name must end in .yaml or .yml");
  }
  // The stem of .yaml alone is empty and fails here; x.yml.yaml gives the slug x.yml.
  if (!ValidSlug(stem)) {
    return errs::New(textfmt::quote(stem) +
                     " cannot be a Runbook slug: use letters, digits, '.', '_' and '-', starting "
                     "with a letter or digit, up to " +
                     std::to_string(kMaxSlugLength) + " characters");
  }
  return std::string(stem);
}

std::string GlobPattern(std::string_view glob) {
  std::string re = "^";
  for (char32_t r : textfmt::codePoints(glob)) {
    if (r == '*') {
      // A run of stars collapses to one .*, so a**b gives ^a.*b$.
      if (!endsWith(re, ".*")) re += ".*";
      continue;
    }
    if (r == '?') {
      // RE2 matches UTF-8 by default, so its dot takes one code point and ? stands for one
      // character, not one byte.
      re += '.';
      continue;
    }
    if (r < 0x80) {
      if (std::string_view("\\.+*?()|[]{}^$").find(static_cast<char>(r)) !=
          std::string_view::npos) {
        re += '\\';
      }
      re += static_cast<char>(r);
      continue;
    }
    // Back to UTF-8.
    if (r < 0x800) {
      // For é, U+00E9, this gives 0xC0|0x03 = 0xC3, and the line below adds 0x80|0x29 = 0xA9.
      re += static_cast<char>(0xC0 | (r >> 6));
    } else if (r < 0x10000) {
      re += static_cast<char>(0xE0 | (r >> 12));
      re += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    } else {
      re += static_cast<char>(0xF0 | (r >> 18));
      re += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      re += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    }
    re += static_cast<char>(0x80 | (r & 0x3F));
  }
  return re + "$";
}

}  // namespace runbookmanifest
