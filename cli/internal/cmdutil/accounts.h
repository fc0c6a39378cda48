// The configuration directory as one run sees it: each file read at most
// once, writes passed through and remembered.
#pragma once

#include <optional>
#include <string>

#include "cli/internal/cliauth/store.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class AccountStore {
 public:
  // The active account's key; "" when none.
  const errs::Result<std::string>& activeKey();
  // The active account's registry entry (ErrNoActiveAccount when none).
  const errs::Result<cliauth::Account>& activeAccount();
  const errs::Result<cliauth::AccountRegistry>& registry();
  // The active Station of the active account; none when unset. Fails when
  // no account is active ("no active account: ...") or the file cannot be
  // read ("read active station: ...").
  errs::Result<std::optional<cliauth::StationSelection>> activeStation();
  // The organisation override of the active account; none when unset or
  // when no account of the registry is active.
  const errs::Result<std::optional<cliauth::OrgSelection>>& orgOverride();

  [[nodiscard]] errs::Error setActiveStation(const std::string& key, const std::string& id,
                                             const std::string& name);
  [[nodiscard]] errs::Error clearActiveStation(const std::string& key);
  [[nodiscard]] errs::Error setOrgOverride(const std::string& key, const std::string& id,
                                           const std::string& name);
  [[nodiscard]] errs::Error clearOrgOverride(const std::string& key);
  [[nodiscard]] errs::Error setActiveAccount(const std::string& key);
  // Forgets what was read, after a write that cliauth made directly (sign-in).
  void reload();

 private:
  std::optional<errs::Result<std::string>> key_;
  std::optional<errs::Result<cliauth::Account>> account_;
  std::optional<errs::Result<cliauth::AccountRegistry>> registry_;
  std::optional<errs::Result<std::optional<cliauth::StationSelection>>> station_;
  std::optional<errs::Result<std::optional<cliauth::OrgSelection>>> override_;
};

}  // namespace tavrik
