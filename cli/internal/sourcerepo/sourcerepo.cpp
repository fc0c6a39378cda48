/*
 * Checks repository addresses given for file inputs. A small URL splitter takes an address apart
 * into a lower-cased scheme, a host and a percent-decoded path, and only notes user info, query,
 * fragment and opaque form. Check then requires https, exactly the GitHub host, and a path of two
 * segments, an owner and a repository name, each with a restricted set of characters. Check
 * returns an empty string on success or one of two fixed messages.
 */
#include "cli/internal/sourcerepo/sourcerepo.h"

#include <re2/re2.h>

#include <optional>

#include "common/pkg/textfmt/textfmt.h"

namespace sourcerepo {

namespace {

// Filled by parseURL. When opaque is set, parsing stopped right after the scheme, so host and path
// stay empty.
struct URL {
  std::string scheme;
  std::string rest;  // after "scheme:"
  bool opaque = false;
  bool hasUser = false;
  std::string host;
  std::string path;  // decoded
  bool hasQuery = false;
  bool hasFragment = false;
};

// OR-ing with 0x20 lower-cases an ASCII letter, so 'A'..'F' map like 'a'..'f'. Any other byte
// gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes each %XX into one byte and copies every other byte unchanged. A malformed escape fails
// the whole string.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two bytes must follow the '%'. For "a%4" with i = 1, 1 + 2 >= 3, so the string is rejected.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// An absolute URL split: the scheme ([A-Za-z][A-Za-z0-9+.-]* before the first
// ":", lower-cased); a query or fragment only noted; opaque unless "/" follows;
// after "//" the host (user info before the last "@" noted and dropped); the
// path percent-decoded. None for a control byte, a blank or a bad part.
std::optional<URL> parseURL(std::string_view s) {
  // A space or control byte anywhere rejects the address, which is why "fir mware" fails.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  URL u;
  size_t colon = s.find(':');
  // A colon at index 0 would leave an empty scheme.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  static const RE2 scheme("[A-Za-z][A-Za-z0-9+.-]*");
  if (!RE2::FullMatch(s.substr(0, colon), scheme)) return std::nullopt;
  u.scheme = textfmt::asciiLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // The fragment is cut off first because a '?' after a '#' belongs to the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  // "https:github.com/..." has no '/' after the colon, so it comes out opaque and Check rejects
  // it.
  if (rest.empty() || rest[0] != '/') {
    u.opaque = true;
    return u;
  }
  // The authority runs up to the next '/'. User info is dropped up to the last '@'. The host
  // pattern allows ':' and brackets, so "github.com:443" parses with that whole text as the host
  // and then fails Check's host comparison.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      authority = authority.substr(at + 1);
    }
    static const RE2 host(R"([A-Za-z0-9._~!$&'()*+,;=:\[\]%-]*)");
    if (!RE2::FullMatch(authority, host)) return std::nullopt;
    u.host = std::string(authority);
  }
  // Percent-decoding happens after the host is split off, so "%66irmware" reaches the name check
  // as "firmware".
  auto path = unescape(rest);
  if (!path) return std::nullopt;
  u.path = *path;
  return u;
}

}  // namespace

std::string exampleURL() { return "https://" + std::string(kGitHubHost) + "/<owner>/<repo>"; }

// Checks run in order: form of the URL, then host, then path. Only a host that is neither GitHub's
// nor a case variant of it gets the "only repositories on" message.
std::string Check(std::string_view address) {
  const std::string form = "the repository must be a URL like " + exampleURL();
  if (address.empty()) return form;
  auto u = parseURL(address);
  if (!u || u->scheme != "https" || u->hasUser || u->hasQuery || u->hasFragment || u->opaque) {
    return form;
  }
  if (u->host != kGitHubHost) {
    // A host that differs from GitHub's only in case, such as "GITHUB.COM", gets the form message
    // and not the unsupported-host one.
    if (textfmt::equalFold(u->host, kGitHubHost)) return form;
    return "only repositories on " + std::string(kGitHubHost) + " are supported";
  }
  std::string_view path = u->path;
  // Only the single leading '/' is removed, so a trailing '/' or an extra segment makes more than
  // two parts, and a lone owner makes one.
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  auto parts = textfmt::split(path, "/");
  if (parts.size() != 2) return form;
  // An owner starts and ends with a letter or digit, with '-' allowed only inside, so "-acme",
  // "acme-" and "ac_me" fail.
  static const RE2 owner("[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?");
  static const RE2 name("[A-Za-z0-9._-]+");
  const std::string& repo = parts[1];
  // "." and ".." pass the name pattern, so they are refused by name, as is any name ending in
  // ".git".
  if (!RE2::FullMatch(parts[0], owner) || !RE2::FullMatch(repo, name) || repo == "." ||
      repo == ".." || (repo.size() >= 4 && repo.compare(repo.size() - 4, 4, ".git") == 0)) {
    return form;
  }
  return "";
}

}  // namespace sourcerepo
