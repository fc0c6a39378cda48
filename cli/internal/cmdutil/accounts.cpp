/*
 * Caches the cliauth reads of one run, each in an optional that holds the whole Result, so a
 * failed read is kept as well as a value and is not repeated. Each getter reads on its first call.
 * Each setter empties the cache entry it affects before writing through cliauth, so the next
 * getter reads the file again. setActiveAccount empties everything, because every cached value
 * hangs on the active account.
 */
#include "cli/internal/cmdutil/accounts.h"

namespace tavrik {

const errs::Result<std::string>& AccountStore::activeKey() {
  if (!key_) key_ = cliauth::ActiveAccountName();
  return *key_;
}

const errs::Result<cliauth::AccountRegistry>& AccountStore::registry() {
  if (!registry_) registry_ = cliauth::LoadAccountRegistry();
  return *registry_;
}

const errs::Result<cliauth::Account>& AccountStore::activeAccount() {
  if (!account_) account_ = cliauth::ActiveAccount();
  return *account_;
}

// Unlike the other getters, this one caches only a successful read. A failure is read again on the
// next call, except that a failed activeKey stays cached.
errs::Result<std::optional<cliauth::StationSelection>> AccountStore::activeStation() {
  if (station_) return *station_;
  const auto& key = activeKey();
  if (!key) return errs::Wrap("resolve active account: ", key.error());
  // An empty key means no account is active.
  if (key->empty()) return errs::New("no active account: run 'tavrik auth login <server>' first");
  auto sel = cliauth::ActiveStation(*key);
  if (!sel) return errs::Wrap("read active station: ", sel.error());
  station_ = std::move(sel);
  return *station_;
}

const errs::Result<std::optional<cliauth::OrgSelection>>& AccountStore::orgOverride() {
  if (override_) return *override_;
  // Only an account the registry holds has an override in force.
  const auto& account = activeAccount();
  // Any failure of activeAccount, not only "no active account", is cached as "no override" rather
  // than as an error.
  if (!account) {
    override_ = std::optional<cliauth::OrgSelection>();
  } else {
    override_ = cliauth::ActiveOrgOverride(account->Name);
  }
  return *override_;
}

errs::Error AccountStore::setActiveStation(const std::string& key, const std::string& id,
                                           const std::string& name) {
  // The entry is emptied before the write, so even a failed write forces a fresh read.
  station_.reset();
  return cliauth::SetActiveStation(key, id, name);
}

errs::Error AccountStore::clearActiveStation(const std::string& key) {
  station_.reset();
  return cliauth::ClearActiveStation(key);
}

errs::Error AccountStore::setOrgOverride(const std::string& key, const std::string& id,
                                         const std::string& name) {
  override_.reset();
  return cliauth::SetOrgOverride(key, id, name);
}

errs::Error AccountStore::clearOrgOverride(const std::string& key) {
  override_.reset();
  return cliauth::ClearOrgOverride(key);
}

errs::Error AccountStore::setActiveAccount(const std::string& key) {
  // Everything is forgotten, since the key, the account, the station and the override all depend
  // on which account is active.
  reload();
  return cliauth::SetActiveAccount(key);
}

void AccountStore::reload() {
  key_.reset();
  account_.reset();
  registry_.reset();
  station_.reset();
  override_.reset();
}

}  // namespace tavrik
