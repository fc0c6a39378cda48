// Operator-assigned names of GPIO pins and relay channels, which also say
// which interface carries them. A verb of those groups opens its interface
// through peripheralForTokens: at the --peripheral location when given, else at
// the one interface that carries every name, taken from the per-account,
// per-Station name cache and confirmed live on the session the verb goes on
// with, or found by a scan of the Station's interfaces of the group's kind
// (which rewrites the cache).
//
//   auto gpio = periphargs::peripheralForTokens(env, o.target, periphargs::kGpioNames, pins);
//   if (!gpio) return gpio.error();
//   auto index = gpio->index();  // the listing read to confirm the names
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/cliauth/store.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/periphargs/pins.h"
#include "cli/internal/periphargs/relays.h"
#include "cli/internal/peripheral/session.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/common.pb.h"

namespace tavrik {
class Env;
}  // namespace tavrik

namespace periphargs {

using cliauth::NameCacheEntry;

// One kind of operator-named thing.
template <class Index>
struct namedGroup {
  // The group's word in messages and in the name of its cache file.
  std::string label;
  // The kind of interface that carries such names.
  ap::ProtocolType protocol;
  // The listing of an open interface; Index::names() gives its names.
  errs::Result<Index> (*load)(const peripheral::PeripheralSession&);
};

inline const namedGroup<pinIndex> kGpioNames{"gpio", ap::PROTOCOL_TYPE_GPIO, loadPinIndex};
inline const namedGroup<relayIndex> kRelayNames{"relay", ap::PROTOCOL_TYPE_RELAY, loadRelayIndex};

// None when the tokens can be looked up by name; else "no %s name given:
// pass --peripheral to address the whole interface" for no tokens, or, for
// the first token that is a number, "%s %q is a number: pass --peripheral to
// say which interface it is on".
errs::Error requireNamedTokens(std::string_view label, const std::vector<std::string>& tokens);

// The one location that carries every token by name (ignoring case;
// locations compare exactly). The first failing token decides the error:
// unknown ("unknown %s %q: " and knownNames), on several interfaces, or on
// another interface than the tokens before it.
errs::Result<std::string> lookupNames(std::string_view label,
                                      const std::vector<NameCacheEntry>& entries,
                                      const std::vector<std::string>& tokens);

// "known names: " and every "name (location)" in byte order, or "no names
// are assigned on this Station"; safe for a terminal.
std::string knownNames(const std::vector<NameCacheEntry>& entries);

// Every token as a number by index.resolve, all before anything is read
// or switched; the first token that fails ends it.
template <class Index>
errs::Result<std::vector<uint32_t>> resolveAll(const Index& index,
                                               const std::vector<std::string>& tokens) {
  std::vector<uint32_t> numbers;
  for (const auto& t : tokens) {
    auto n = index.resolve(t);
    if (!n) return n.error();
    numbers.push_back(*n);
  }
  return numbers;
}

// The interface a verb works on, open; closed when destroyed.
template <class Index>
class namedSession {
 public:
  explicit namedSession(errs::Result<Index> (*load)(const peripheral::PeripheralSession&))
      : load_(load) {}

  peripheral::PeripheralSession session;

  // The interface's listing: the one read while confirming the names, else
  // read now, once.
  errs::Result<const Index*> index() {
    if (!index_) {
      auto got = load_(session);
      if (!got) return got.error();
      index_ = std::move(*got);
    }
    return &*index_;
  }

 private:
  template <class I>
  friend errs::Result<namedSession<I>> peripheralForTokens(tavrik::Env&,
                                                           const tavrik::PeripheralTarget&,
                                                           const namedGroup<I>&,
                                                           const std::vector<std::string>&);
  errs::Result<Index> (*load_)(const peripheral::PeripheralSession&);
  std::optional<Index> index_;
};

namespace detail {

using Lister =
    std::function<errs::Result<std::vector<std::string>>(const peripheral::PeripheralSession&)>;

// peripheralForTokens without the listing's type: names lists an interface of a
// scan; confirm lists the session about to be returned and keeps the listing.
errs::Result<peripheral::PeripheralSession> peripheralForTokens(
    tavrik::Env& env, const tavrik::PeripheralTarget& target, std::string_view label,
    ap::ProtocolType protocol, const Lister& names, const Lister& confirm,
    const std::vector<std::string>& tokens);

}  // namespace detail

// Opens the interface the verb works on, under the context that Ctrl+C and
// SIGTERM cancel, on the Station of --station, else the active one (none
// under TAVRIK_ENDPOINT):
//  - with --peripheral, that location as given; the tokens are not looked at;
//  - else the tokens must be names (requireNamedTokens, checked before the
//    Station is resolved); the cached location of every token is opened and
//    kept when its listing carries them all; otherwise the Station is
//    scanned, the scan stored in the cache (not when interrupted), and the
//    location the scan gives opened.
// The cache is off under TAVRIK_ENDPOINT and without an active account.
// Warnings (an interface skipped by the scan, a cache not written) go to
// standard error.
template <class Index>
errs::Result<namedSession<Index>> peripheralForTokens(tavrik::Env& env,
                                                      const tavrik::PeripheralTarget& target,
                                                      const namedGroup<Index>& group,
                                                      const std::vector<std::string>& tokens) {
  namedSession<Index> out(group.load);
  auto names =
      [&](const peripheral::PeripheralSession& s) -> errs::Result<std::vector<std::string>> {
    auto got = group.load(s);
    if (!got) return got.error();
    return got->names();
  };
  auto confirm =
      [&](const peripheral::PeripheralSession& s) -> errs::Result<std::vector<std::string>> {
    auto got = group.load(s);
    if (!got) return got.error();
    out.index_ = std::move(*got);
    return out.index_->names();
  };
  auto session =
      detail::peripheralForTokens(env, target, group.label, group.protocol, names, confirm, tokens);
  if (!session) return session.error();
  out.session = std::move(*session);
  return out;
}

}  // namespace periphargs
