// The account registry (accounts.yaml), the active account and account keys.
#include "cli/internal/cliauth/store.h"

#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <utf8proc.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "cli/internal/cliauth/address.h"
#include "cli/internal/cliauth/internal.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

namespace {

// Values that a YAML reader would take for something other than a string.
bool needsQuotes(const std::string& v) {
  // The pattern matches, ignoring case, the words that some YAML readers take for booleans or
  // null, the special floats, and anything that starts with a sign, digit or dot and holds only
  // number-like characters after it. For example "on", "8080" and "1.2.3" match, so they are
  // written double-quoted and read back as text.
  static const RE2 kAmbiguous(
      "(?i)(y|n|yes|no|on|off|true|false|null|~|[-+]?(\\.inf|\\.nan)|[-+0-9.][-+0-9a-fx._:]*)");
  // FullMatch must cover the whole value, so "yesterday" or "1 apple" do not match and are written
  // plain.
  return RE2::FullMatch(v, kAmbiguous);
}

// A scalar of the registry: a string, or nothing for a null.
errs::Error readScalar(const YAML::Node& entry, const char* key, std::string* out) {
  // A missing key gives an invalid node, which is treated like an explicit null: *out is left
  // untouched and no error is raised.
  YAML::Node v = entry[key];
  if (!v || v.IsNull()) return {};
  // A sequence or mapping under a field is refused. The line is reported 1-based because the mark
  // counts from zero.
  if (!v.IsScalar()) {
    return errs::New("line " + std::to_string(v.Mark().line + 1) + ": " + key +
                     " is not a text value");
  }
  *out = v.Scalar();
  return {};
}

// An empty document, a null root, or a missing or null accounts key each give an empty registry
// rather than an error. Any other shape is an error that names its line.
errs::Result<AccountRegistry> parseRegistry(const std::string& text) {
  YAML::Node root;
  try {
    // yaml-cpp reports syntax errors as exceptions; here they become an error carrying the
    // library's message.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return errs::New(e.what());
  }
  AccountRegistry reg;
  if (!root || root.IsNull()) return reg;
  if (!root.IsMap()) return errs::New("the file is not a YAML mapping with an accounts list");
  YAML::Node list = root["accounts"];
  if (!list || list.IsNull()) return reg;
  if (!list.IsSequence()) {
    return errs::New("line " + std::to_string(list.Mark().line + 1) + ": accounts is not a list");
  }
  // The first entry that is not a mapping, or the first field that is not a scalar, ends the whole
  // parse, and no partial registry is returned.
  for (const YAML::Node& entry : list) {
    if (!entry.IsMap()) {
      return errs::New("line " + std::to_string(entry.Mark().line + 1) +
                       ": an account is not a mapping");
    }
    Account a;
    // Each YAML key is paired with the Account field it fills, so every field goes through the
    // same scalar check. Keys not in this table are ignored, and absent ones leave the field
    // empty.
    const std::pair<const char*, std::string*> fields[] = {{"name", &a.Name},
                                                           {"server", &a.Server},
                                                           {"issuer", &a.Issuer},
                                                           {"client_id", &a.ClientID},
                                                           {"display_name", &a.DisplayName},
                                                           {"email", &a.Email},
                                                           {"org_name", &a.OrgName},
                                                           {"org_id", &a.OrgID},
                                                           {"role", &a.Role}};
    for (const auto& [key, out] : fields) {
      if (auto err = readScalar(entry, key, out)) return err;
    }
    reg.Accounts.push_back(std::move(a));
  }
  return reg;
}

// The result is a mapping with one accounts list. An empty registry is written as an empty flow
// list, so the key still holds a list rather than a null.
std::string emitRegistry(const AccountRegistry& reg) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "accounts" << YAML::Value;
  if (reg.Accounts.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    for (const Account& a : reg.Accounts) {
      out << YAML::BeginMap;
      // Empty optional fields are skipped. The four fields passed with always=true are written
      // even when empty, so every entry keeps its name, server, issuer and client_id keys.
      auto put = [&](const char* key, const std::string& v, bool always) {
        if (v.empty() && !always) return;
        out << YAML::Key << key << YAML::Value;
        // Quoting ambiguous values such as a role of "true" keeps YAML readers that type plain
        // scalars from turning them into booleans or numbers.
        if (needsQuotes(v)) out << YAML::DoubleQuoted;
        out << v;
      };
      put("name", a.Name, true);
      put("server", a.Server, true);
      put("issuer", a.Issuer, true);
      put("client_id", a.ClientID, true);
      put("display_name", a.DisplayName, false);
      put("email", a.Email, false);
      put("org_name", a.OrgName, false);
      put("org_id", a.OrgID, false);
      put("role", a.Role, false);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  // A newline is appended so that the file ends with one.
  return std::string(out.c_str()) + "\n";
}

// The port of a server (its scheme's default when none was given), as a
// part of an account key.
std::string serverPortMark(const std::string& server) {
  // When no port was given, the scheme "http" gives "80" and every other scheme gives "443". An
  // explicit port is used as given.
  ServerAddress a = ParseServerAddress(server);
  std::string port = a.port.empty() ? (a.scheme == "http" ? "80" : "443") : a.port;
  // Any character other than an ASCII letter, digit, "." or "-" becomes "-", so the mark can be
  // part of a directory name.
  for (char& c : port) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '-';
  }
  return port;
}

// Eight hex digits of the SHA-256 of the server's address.
std::string serverDigest(const std::string& server) {
  // The canonical form is hashed, so addresses that canonicalServer maps to the same string get
  // the same digest.
  std::string canonical = canonicalServer(server);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), md);
  // Only the first 4 of the 32 digest bytes are kept, giving 8 lowercase hex digits.
  return textfmt::lowerHex({reinterpret_cast<const char*>(md), 4});
}

// The message wraps ErrAccountKeyShared, so callers can detect this case with errs::Is while the
// text still names both servers.
errs::Error sharedKeyError(const std::string& key, const std::string& a, const std::string& b) {
  return errs::Wrap("cliauth: ", ErrAccountKeyShared(),
                    ": " + textfmt::quote(key) + " is used by " + a + " and " + b +
                        "; run 'tavrik auth login <server>' again for the one you use");
}

}  // namespace

// Each sentinel is a function-local static, so every call returns the same object for errs::Is to
// compare against.
const errs::Error& ErrNoActiveAccount() {
  static const errs::Error e = errs::New("no active account: run 'tavrik auth login <server>'");
  return e;
}

const errs::Error& ErrAccountNotFound() {
  static const errs::Error e = errs::New("account not found");
  return e;
}

const errs::Error& ErrAccountKeyShared() {
  static const errs::Error e = errs::New("account key shared by more than one server");
  return e;
}

// A missing accounts.yaml reads as an empty registry. Read and parse failures are wrapped with the
// file's path.
errs::Result<AccountRegistry> LoadAccountRegistry() {
  auto path = accountsFilePath();
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read accounts " + *path + ": ", text.error());
  if (!*text) return AccountRegistry{};
  auto reg = parseRegistry(**text);
  if (!reg.ok()) return errs::Wrap("cliauth: parse accounts " + *path + ": ", reg.error());
  return reg;
}

// The text is fully emitted before anything is written, so an emitter exception leaves the
// existing file untouched.
errs::Error SaveAccountRegistry(const AccountRegistry& registry) {
  auto path = accountsFilePath();
  if (!path.ok()) return path.error();
  std::string text;
  try {
    text = emitRegistry(registry);
  } catch (const YAML::Exception& e) {
    return errs::Wrap("cliauth: marshal accounts: ", errs::New(e.what()));
  }
  return writeFileAtomic(*path, text);
}

// A missing file gives an empty name, not an error. Surrounding whitespace, including the newline
// SetActiveAccount writes, is trimmed.
errs::Result<std::string> ActiveAccountName() {
  auto path = activeFilePath();
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read active account: ", text.error());
  if (!*text) return std::string();
  return std::string(textfmt::trimSpace(**text));
}

errs::Error SetActiveAccount(const std::string& key) {
  auto path = activeFilePath();
  if (!path.ok()) return path.error();
  return writeFileAtomic(*path, key + "\n");
}

// Every entry is scanned rather than stopping at the first match, so a key used by two different
// servers is caught. Among several entries for the same server, the first one is returned.
errs::Result<Account> ActiveAccount() {
  auto key = ActiveAccountName();
  if (!key.ok()) return key.error();
  if (key->empty()) return ErrNoActiveAccount();
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return reg.error();
  const Account* found = nullptr;
  for (const Account& a : reg->Accounts) {
    if (a.Name != *key) continue;
    if (found == nullptr) {
      found = &a;
    } else if (!SameServer(found->Server, a.Server)) {
      // One token file for two servers: whose tokens it holds is unknown.
      return sharedKeyError(*key, found->Server, a.Server);
    }
  }
  if (found != nullptr) return *found;
  return errs::New("cliauth: active account " + textfmt::quote(*key) + " not found in registry");
}

// Candidates are tried in order: the proposed key, then key_port, then key_port_digest. For
// example, "ana@h" with the default https port gives "ana@h", "ana@h_443" and "ana@h_443_"
// followed by 8 hex digits.
std::string accountKeyFor(const AccountRegistry& registry, const std::string& proposed,
                          const std::string& server) {
  // A key is held elsewhere only when an entry with that name belongs to a different server.
  // Entries of this same server never block it.
  auto heldElsewhere = [&](const std::string& key) {
    return std::any_of(registry.Accounts.begin(), registry.Accounts.end(), [&](const Account& a) {
      return a.Name == key && !SameServer(a.Server, server);
    });
  };
  std::string withPort = proposed + "_" + serverPortMark(server);
  const std::string candidates[] = {proposed, withPort, withPort + "_" + serverDigest(server)};
  // The entry this sign-in replaces keeps its key when that is one of ours.
  for (const Account& a : registry.Accounts) {
    if (!SameServer(a.Server, server)) continue;
    for (const std::string& c : candidates) {
      if (a.Name == c && !heldElsewhere(c)) return c;
    }
    // Only the first entry of this server is examined. If its name is not a free candidate, a key
    // is chosen fresh below.
    break;
  }
  for (const std::string& c : candidates) {
    // For example, if "ana@h" belongs to another server but "ana@h_443" does not, the second
    // candidate is returned.
    if (!heldElsewhere(c)) return c;
  }
  return candidates[2];  // only a hand-made registry gets here; UpsertAccount refuses it
}

errs::Result<std::string> AccountNameFor(const std::string& label, const std::string& server) {
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return reg.error();
  return accountKeyFor(*reg, GenerateAccountName(label, server), server);
}

// The registry is saved before the account is made active, so a failed save never leaves the
// active file naming an unsaved entry.
errs::Error UpsertAccount(const Account& account) {
  if (account.Server.empty()) {
    return errs::New("cliauth: refusing to save an account with no server address");
  }
  if (!IsSafeAccountKey(account.Name)) {
    return errs::New("cliauth: refusing to save an account whose key " +
                     textfmt::quote(account.Name) + " cannot name a directory");
  }
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return reg.error();
  // A key names one token file, so it belongs to one server only.
  for (const Account& a : reg->Accounts) {
    // A clash with any entry blocks the save outright, so another server's account is never
    // overwritten.
    if (a.Name == account.Name && !SameServer(a.Server, account.Server)) {
      return errs::New("cliauth: refusing to save the account " + textfmt::quote(account.Name) +
                       " of " + account.Server + ": that key belongs to the account of " +
                       a.Server);
    }
  }
  // The entry of the same server is replaced in place; no other entry keeps the key.
  AccountRegistry next;
  std::optional<std::string> replacedKey;
  for (const Account& a : reg->Accounts) {
    // Only the first entry of this server is replaced, in its position. Later entries are kept
    // unless they carry the new account's name; by the check above, those can only be this
    // server's.
    if (!replacedKey && SameServer(a.Server, account.Server)) {
      replacedKey = a.Name;
      next.Accounts.push_back(account);
    } else if (a.Name != account.Name) {
      next.Accounts.push_back(a);
    }
  }
  // When no entry of this server exists, the account is appended at the end.
  if (!replacedKey) next.Accounts.push_back(account);
  // A key the replaced entry shared with another server's account (as older
  // versions wrote) holds tokens of either server: the one left must sign in again.
  if (replacedKey && *replacedKey != account.Name && IsSafeAccountKey(*replacedKey) &&
      std::any_of(next.Accounts.begin(), next.Accounts.end(), [&](const Account& a) {
        return a.Name == *replacedKey && !SameServer(a.Server, account.Server);
      })) {
    // Tokens are cleared before the registry is saved, so if clearing fails, accounts.yaml is left
    // as it was.
    if (auto err = ClearAccountTokens(*replacedKey)) return err;
  }
  if (auto err = SaveAccountRegistry(next)) return err;
  return SetActiveAccount(account.Name);
}

errs::Error ForgetAccount(const std::string& key) {
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return reg.error();
  AccountRegistry kept;
  for (const Account& a : reg->Accounts) {
    if (a.Name != key) kept.Accounts.push_back(a);
  }
  // When no entry matched, nothing is written and the sentinel is returned for callers to test.
  if (kept.Accounts.size() == reg->Accounts.size()) return ErrAccountNotFound();
  if (auto err = SaveAccountRegistry(kept)) return err;
  // The active file is removed only when it names this key. A failure to read it is ignored here.
  if (auto active = ActiveAccountName(); active.ok() && *active == key) {
    if (auto path = activeFilePath(); path.ok()) {
      if (auto err = removeIfExists(*path)) return err;
    }
  }
  // Only a key that is one path component names a directory under
  // accounts/, and only a real accounts/ directory is entered.
  if (!IsSafeAccountKey(key)) return {};
  auto cfg = ConfigDir();
  // From here on, lookup and removal failures are not reported, because the registry change has
  // already been saved.
  if (!cfg.ok()) return {};
  std::string accounts = *cfg + "/accounts";
  struct stat st {};
  // lstat is used so that an accounts path which is a symbolic link is not followed into another
  // directory.
  if (::lstat(accounts.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  std::filesystem::remove_all(accounts + "/" + key, ec);
  forgetAll();
  return {};
}

// Keys are collected before any are forgotten. ForgetAccount removes every entry with a key, so a
// second entry sharing that key is already gone, which is why ErrAccountNotFound is tolerated. The
// returned list can then hold the same key twice.
errs::Result<std::vector<std::string>> PruneMalformedAccounts() {
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return reg.error();
  std::vector<std::string> keys;
  for (const Account& a : reg->Accounts) {
    if (a.Server.empty()) keys.push_back(a.Name);
  }
  for (const std::string& key : keys) {
    if (auto err = ForgetAccount(key); err && !errs::Is(err, ErrAccountNotFound())) return err;
  }
  return keys;
}

std::string GenerateAccountName(const std::string& label, const std::string& server) {
  std::string host = ParseServerAddress(server).host;
  // Without a label the key is just the host.
  if (label.empty()) return host;
  // Lower case by character, then anything but an ASCII letter, digit, "_" or
  // "-" becomes "-" (an invalid byte too).
  std::string out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(label.data());
  for (size_t i = 0; i < label.size();) {
    utf8proc_int32_t r = -1;
    utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(label.size() - i), &r);
    // An invalid UTF-8 sequence advances one byte with r=-1, so it becomes a single "-" and the
    // loop always makes progress.
    if (n <= 0) {
      n = 1;
      r = -1;
    }
    if (r >= 0) r = utf8proc_tolower(r);
    bool keep = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '_' || r == '-';
    // Each character gives exactly one output byte. For example, "Ana María" becomes "ana-mar-a",
    // since "í" is not ASCII once lowered.
    out += keep ? static_cast<char>(r) : '-';
    i += static_cast<size_t>(n);
  }
  return out + "@" + host;
}

}  // namespace cliauth
