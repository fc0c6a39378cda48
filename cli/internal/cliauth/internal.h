// Helpers shared by the files of cliauth and its tests; not for other modules.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/cliauth/http.h"
#include "cli/internal/cliauth/store.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/fd/fd.h"

namespace cliauth {

// Paths of the configuration directory; the account helpers create the
// account directory (and names/) and refuse unsafe keys.
errs::Result<std::string> accountsFilePath();
errs::Result<std::string> activeFilePath();
errs::Result<std::string> accountDir(const std::string& key);
errs::Result<std::string> accountTokenPath(const std::string& key);
errs::Result<std::string> accountLockPath(const std::string& key);
errs::Result<std::string> activeStationPath(const std::string& key);
errs::Result<std::string> orgOverridePath(const std::string& key);
errs::Result<std::string> nameCachePath(const std::string& key, const std::string& stationID,
                                        const std::string& group);

// A server address in one spelling per server (see SameServer).
std::string canonicalServer(std::string_view server);
// The key a sign-in to server stores its account under: proposed, unless an
// account of another server holds it; then proposed, "_" and the server's
// port; failing that also "_" and a digest of the address. A key the server's
// entry already has among these stays.
std::string accountKeyFor(const AccountRegistry& registry, const std::string& proposed,
                          const std::string& server);

// The file's content; none when it does not exist.
errs::Result<std::optional<std::string>> readFileIfExists(const std::string& path);
// Writes a temporary file beside path and renames it over path, mode 0600.
// A terminating signal meanwhile takes the temporary file with it.
errs::Error writeFileAtomic(const std::string& path, std::string_view data);
// Removes path and any temporary copies of it that a killed process left;
// a path that does not exist is no error.
errs::Error removeIfExists(const std::string& path);
// Empties the run's read cache, for when files change behind it.
void forgetAll();

// A JSON object's optional string member.
errs::Error jsonString(const nlohmann::json& obj, const char* key, std::string* out);
errs::Result<nlohmann::json> parseJSON(const std::string& text);
// Compact (indent -1) or indented JSON; invalid UTF-8 replaced, C1
// controls as \u00XX.
std::string dumpJSON(const nlohmann::ordered_json& j, int indent = -1);

// auth.json text and back.
std::string encodeTokens(const CachedTokens& tokens);
errs::Result<CachedTokens> decodeTokens(const std::string& text);
// RFC 3339 with the local offset; the unset time as 0001-01-01T00:00:00Z.
std::string formatExpiry(std::chrono::system_clock::time_point t);
errs::Result<std::chrono::system_clock::time_point> parseExpiry(const std::string& text);

// An exclusive lock on a file (flock), released when destroyed. flock locks
// belong to the open file, so two threads of one process exclude each other too.
class FileLock {
 public:
  explicit FileLock(fd::Fd fd) : fd_(std::move(fd)) {}

 private:
  fd::Fd fd_;  // closing the file releases the lock
};

// Waits for the lock until the context ends or maxWait passes.
errs::Result<std::unique_ptr<FileLock>> lockFile(const callctx::Context& ctx,
                                                 const std::string& path,
                                                 std::chrono::milliseconds maxWait);

// Sign-in scopes, in the order they are requested.
extern const std::vector<std::string> kSignInScopes;

// <server>/api/v1/auth/cli-config; https:// unless the address has a web scheme.
std::string buildDiscoveryURL(const std::string& server);
// 16 random bytes, base64url (22 characters).
errs::Result<std::string> generateState();
// & ' < > " as &amp; &#39; &lt; &gt; &#34;; every other byte as it is.
std::string htmlEscape(const std::string& s);
std::string renderCallbackSuccessPage();
std::string renderCallbackErrorPage(const std::string& code, const std::string& description);
// The platform role of a set of project-role names (priority rule).
std::string projectRole(const std::vector<std::string>& roles);

// <server>/api/v1/web-config, by the rule of buildDiscoveryURL.
std::string buildWebConfigURL(const std::string& server);
// GET url (10 s at most) and decode the 200 answer's JSON into dest.
errs::Error fetchJSON(const callctx::Context& ctx, const HttpClient& client, const std::string& url,
                      nlohmann::json* dest);

}  // namespace cliauth
