// The configuration directory: signed-in accounts, the active account, each
// account's tokens, active Station, organisation override and peripheral-name
// cache. Every call reads or writes the file it needs; nothing is cached.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace cliauth {

// One signed-in account, a row of accounts.yaml.
struct Account {
  std::string Name;         // the account key; names the account's directory
  std::string Server;       // the cloud API server as given at sign-in
  std::string Issuer;       // OpenID Connect issuer URL
  std::string ClientID;     // OpenID Connect client id
  std::string DisplayName;  // optional
  std::string Email;        // optional
  std::string OrgName;      // optional: the user's own organisation
  std::string OrgID;        // optional
  std::string Role;         // "system_admin", "org_user" or ""

  bool operator==(const Account&) const = default;
};

// The account registry, in insertion order.
struct AccountRegistry {
  std::vector<Account> Accounts;
};

// An account's OAuth tokens (auth.json).
struct CachedTokens {
  std::string AccessToken;
  std::string RefreshToken;  // optional
  std::string IDToken;       // optional
  std::string TokenType;
  // When the access token expires; the epoch stands for "unset".
  std::chrono::system_clock::time_point ExpiresAt{};

  // True from 30 s before ExpiresAt on, and when ExpiresAt is unset.
  bool IsAccessTokenExpired() const;
};

// The active Station of an account (active-appliance).
struct StationSelection {
  std::string ID;
  std::string Name;  // optional
};

// The organisation a system administrator administers (org-override).
struct OrgSelection {
  std::string ID;
  std::string Name;  // optional
};

// A peripheral name and the location that carries it.
struct NameCacheEntry {
  std::string Name;
  std::string Location;

  bool operator==(const NameCacheEntry&) const = default;
};

// "no active account: run 'tavrik auth login <server>'"
const errs::Error& ErrNoActiveAccount();
// "account not found"
const errs::Error& ErrAccountNotFound();
// "account key shared by more than one server": a registry written by an
// older version gave two servers one key (and one token file).
const errs::Error& ErrAccountKeyShared();

// While one is alive, each file this module reads is read at most once:
// later reads see what was read, written or removed through it. Taking a
// file lock forgets everything, so what is read under the lock is fresh.
// One run of the program holds one.
class ScopedReadCache {
 public:
  ScopedReadCache();
  ~ScopedReadCache();
  ScopedReadCache(const ScopedReadCache&) = delete;
  ScopedReadCache& operator=(const ScopedReadCache&) = delete;

  // How many times each file was read from disk while it was alive.
  std::map<std::string, int> diskReads() const;

 private:
  ScopedReadCache* outer_;
  std::map<std::string, std::optional<std::string>> files_;
  std::map<std::string, int> diskReads_;
  friend struct ReadCacheAccess;
};

// TAVRIK_CONFIG_DIR, else tavrik under XDG_CONFIG_HOME, else ~/.config/tavrik; created 0700.
errs::Result<std::string> ConfigDir();

// The registry; empty when accounts.yaml does not exist.
errs::Result<AccountRegistry> LoadAccountRegistry();
// Replaces accounts.yaml (0600).
errs::Error SaveAccountRegistry(const AccountRegistry& registry);

// The key in the active file, trimmed; "" when there is none.
errs::Result<std::string> ActiveAccountName();
// Writes the active file.
errs::Error SetActiveAccount(const std::string& key);
// The registry entry of the active key; ErrAccountKeyShared when entries of
// two servers have that key.
errs::Result<Account> ActiveAccount();

// Stores the account and makes it active. The entry of the same server (see
// SameServer) is replaced in place; a key held by another server's account is
// refused. Replacing a key that was shared with another server drops that
// key's tokens, since they may be either server's.
errs::Error UpsertAccount(const Account& account);
// Removes the account from the registry, its directory, and the active file if it was active.
errs::Error ForgetAccount(const std::string& key);
// Forgets every account without a server; returns their keys in registry order.
errs::Result<std::vector<std::string>> PruneMalformedAccounts();
// An account key: the server's host, or the label made safe, "@" and the host.
std::string GenerateAccountName(const std::string& label, const std::string& server);
// The key for a sign-in to server: GenerateAccountName's, unless an account of
// another server on the same host holds it; then that key, "_" and the port
// ("127.0.0.1_8443", "acme@api.example.com_443").
errs::Result<std::string> AccountNameFor(const std::string& label, const std::string& server);
// Whether a key can name the account's directory: one path component, not "." or "..".
bool IsSafeAccountKey(const std::string& key);

// Replaces the account's auth.json (0600).
errs::Error SaveAccountTokens(const std::string& key, const CachedTokens& tokens);
// The account's tokens; none when it never signed in.
errs::Result<std::optional<CachedTokens>> LoadAccountTokens(const std::string& key);
// Removes auth.json; a missing file is success.
errs::Error ClearAccountTokens(const std::string& key);

// The account's active Station; none when unset. A bare id is read as the id.
errs::Result<std::optional<StationSelection>> ActiveStation(const std::string& key);
errs::Error SetActiveStation(const std::string& key, const std::string& id,
                             const std::string& name);
errs::Error ClearActiveStation(const std::string& key);

// The account's organisation override; none when unset.
errs::Result<std::optional<OrgSelection>> ActiveOrgOverride(const std::string& key);
errs::Error SetOrgOverride(const std::string& key, const std::string& id, const std::string& name);
errs::Error ClearOrgOverride(const std::string& key);

// Cached peripheral names of a Station and name group; empty when not cached.
errs::Result<std::vector<NameCacheEntry>> LoadNameCache(const std::string& key,
                                                        const std::string& stationID,
                                                        const std::string& group);
errs::Error SaveNameCache(const std::string& key, const std::string& stationID,
                          const std::string& group, const std::vector<NameCacheEntry>& entries);

}  // namespace cliauth
