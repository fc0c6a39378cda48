/*
 * Resolves the peripheral names given on the command line to one interface on a Station and opens
 * a session there. peripheralForTokens checks the tokens and resolves the Station. It opens an
 * explicit --peripheral directly. Otherwise it uses stationNames to try the cached names,
 * confirmed on the opened session, and falls back to a fresh scan of every interface. That scan is
 * stored back in the cache and looked up again. lookupNames needs every token to name exactly one
 * location, and all tokens must name the same one.
 */
#include "cli/internal/periphargs/names.h"

#include <algorithm>
#include <map>
#include <set>

#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/periphargs/values.h"
#include "cli/internal/peripheral/inventory.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/peripheral.grpc.pb.h"

namespace periphargs {

using peripheral::PeripheralSession;
using tavrik::Env;

errs::Error requireNamedTokens(std::string_view label, const std::vector<std::string>& tokens) {
  const std::string group(label);
  // With no tokens, nothing could pick an interface; an empty Error means the tokens are
  // acceptable.
  if (tokens.empty()) {
    return errs::New("no " + group +
                     " name given: pass --peripheral to address the whole interface");
  }
  for (const std::string& t : tokens) {
    // Any token that parseUint32 accepts, such as "7", is taken as a number and not as a name.
    if (parseUint32(t)) {
      return errs::New(group + " " + textfmt::quote(t) +
                       " is a number: pass --peripheral to say which interface it is on");
    }
  }
  return {};
}

std::string knownNames(const std::vector<NameCacheEntry>& entries) {
  if (entries.empty()) return "no names are assigned on this Station";
  std::vector<std::string> known;
  // Each entry is shown as "Name (Location)" and the list is sorted, so the message does not
  // depend on scan order.
  for (const auto& e : entries) known.push_back(e.Name + " (" + e.Location + ")");
  std::sort(known.begin(), known.end());
  return textfmt::terminalSafe("known names: " + textfmt::join(known, ", "));
}

errs::Result<std::string> lookupNames(std::string_view label,
                                      const std::vector<NameCacheEntry>& entries,
                                      const std::vector<std::string>& tokens) {
  // An empty token list reports the same message as requireNamedTokens.
  if (tokens.empty()) return requireNamedTokens(label, tokens);
  const std::string group(label);
  std::map<std::string, std::vector<std::string>> where;  // lower-case name -> locations
  for (const auto& e : entries) {
    // Names are keyed in lower case, so matching ignores case. A name repeated at the same
    // location counts once, so "led" and "LED" both on i2c-1 give one location, not an ambiguity.
    auto& locations = where[textfmt::toLower(e.Name)];
    if (std::find(locations.begin(), locations.end(), e.Location) == locations.end()) {
      locations.push_back(e.Location);
    }
  }
  const std::string* first = nullptr;  // the first token, once resolved
  std::string common;
  for (const std::string& token : tokens) {
    auto it = where.find(textfmt::toLower(token));
    if (it == where.end()) {
      return errs::New("unknown " + group + " " + textfmt::quote(token) + ": " +
                       knownNames(entries));
    }
    // This is a copy, so sorting it for the message leaves the map untouched.
    std::vector<std::string> locations = it->second;
    if (locations.size() > 1) {
      std::sort(locations.begin(), locations.end());
      return errs::New(group + " " + textfmt::quote(token) + " is on several interfaces (" +
                       textfmt::terminalSafe(textfmt::join(locations, ", ")) +
                       "): pass --peripheral to choose one");
    }
    // The first token sets the common location and each later token must match it. Tokens a on X
    // and b on Y give the different-interfaces error.
    if (first == nullptr) {
      first = &token;
      common = locations[0];
    } else if (locations[0] != common) {
      return errs::New(group + " names " + textfmt::quote(*first) + " and " +
                       textfmt::quote(token) + " are on different interfaces (" +
                       textfmt::terminalSafe(common) + ", " + textfmt::terminalSafe(locations[0]) +
                       "): address one interface at a time with --peripheral");
    }
  }
  // The one location that every token named.
  return common;
}

namespace {

// Whether the listed names hold every token, ignoring case.
bool carriesAll(const std::vector<std::string>& listed, const std::vector<std::string>& tokens) {
  std::set<std::string> names;
  for (const auto& n : listed) names.insert(textfmt::toLower(n));
  // True only when each token is among the listed names, compared in lower case.
  return std::all_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return names.count(textfmt::toLower(t)) > 0; });
}

// A scan cut short by Ctrl+C or SIGTERM: what it found is not the Station's
// whole answer, so it is neither stored nor looked up.
errs::Error interrupted(std::string_view label) {
  // Canceled is kept as the cause under the user message.
  return errs::User("interrupted while looking up " + std::string(label) + " names",
                    errs::Canceled());
}

// The names of one group on one Station, through its cache when there is
// an account to keep it under.
class stationNames {
 public:
  stationNames(Env& env, const callctx::Context& ctx, tavrik::stationTarget station,
               std::string_view label, ap::ProtocolType protocol, bool debug)
      : env_(env),
        ctx_(ctx),
        station_(std::move(station)),
        label_(label),
        protocol_(protocol),
        debug_(debug) {
    // With TAVRIK_ENDPOINT set, account_ stays empty and the cache is off.
    if (!Env::var("TAVRIK_ENDPOINT").empty()) return;
    const auto& key = env.accounts.activeKey();
    if (key) {
      account_ = *key;
    } else if (debug_) {
      env_.err << "name cache disabled: " << textfmt::terminalSafe(key.error().text()) << "\n";
    }
  }

  errs::Result<PeripheralSession> open(const std::string& location) {
    return tavrik::openPeripheralSession(env_, ctx_, station_.ID, station_.Name, location);
  }

  std::vector<NameCacheEntry> cached() {
    if (account_.empty()) return {};
    // The cache is keyed by account, Station ID and group label. A failed load counts as an empty
    // cache, so the look-up falls through to a scan.
    auto got = cliauth::LoadNameCache(account_, station_.ID, label_);
    if (got) return std::move(*got);
    if (debug_) {
      env_.err << "name cache ignored: " << textfmt::terminalSafe(got.error().text()) << "\n";
    }
    return {};
  }

  void store(const std::vector<NameCacheEntry>& entries) {
    if (account_.empty()) return;
    // A failed save only warns, and the scanned names are still used.
    if (auto err = cliauth::SaveNameCache(account_, station_.ID, label_, entries)) {
      env_.err << "warning: could not update the name cache\n";
      if (debug_) env_.err << "  " << textfmt::terminalSafe(err.text()) << "\n";
    }
  }

  // The names on every present interface of the group's kind; an interface
  // that cannot be read is skipped with a warning.
  errs::Result<std::vector<NameCacheEntry>> scan(const detail::Lister& names) {
    ap::ListPeripheralsResponse inventory;
    {
      auto dial = tavrik::peripheralDial(env_, ctx_, station_.ID);
      if (!dial) return dial.error();
      auto stub = ap::PeripheralService::NewStub(dial->Conn);
      errs::Error err = callctx::call(dial->Ctx, [&](grpc::ClientContext* c) {
        return stub->ListPeripherals(c, ap::ListPeripheralsRequest(), &inventory);
      });
      // Cancellation is checked before the call's error, so Ctrl+C reports an interruption and not
      // an RPC failure.
      if (ctx_.cancelled()) return interrupted(label_);
      if (err) {
        return tavrik::stationOpError(errs::Wrap("ListPeripherals: ", err), station_.ID,
                                      station_.Name, "list peripherals");
      }
    }
    std::vector<NameCacheEntry> found;
    // nameScanEntries picks which inventory entries to read for this protocol.
    for (const auto& entry : peripheral::nameScanEntries(inventory.peripherals(), protocol_)) {
      auto got = namesAt(entry.location(), names);
      // Checked after each interface, so a partial scan is never returned or stored.
      if (ctx_.cancelled()) return interrupted(label_);
      if (!got) {
        env_.err << "warning: skipped " << textfmt::terminalSafe(entry.location())
                 << " while looking up names: "
                 << textfmt::terminalSafe(tavrik::friendlyError(got.error())) << "\n";
        // A skipped interface adds no names, so a token found only there later shows up as
        // unknown.
        continue;
      }
      for (auto& name : *got) found.push_back({std::move(name), entry.location()});
    }
    return found;
  }

 private:
  errs::Result<std::vector<std::string>> namesAt(const std::string& location,
                                                 const detail::Lister& names) {
    auto session = open(location);
    if (!session) return session.error();
    // names reads the group's names through the open session.
    return names(*session);  // the session closes on the way out
  }

  Env& env_;
  const callctx::Context& ctx_;
  tavrik::stationTarget station_;
  std::string label_;
  ap::ProtocolType protocol_;
  bool debug_;
  std::string account_;  // "" turns the cache off
};

}  // namespace

namespace detail {

errs::Result<PeripheralSession> peripheralForTokens(Env& env,
                                                    const tavrik::PeripheralTarget& target,
                                                    std::string_view label,
                                                    ap::ProtocolType protocol, const Lister& names,
                                                    const Lister& confirm,
                                                    const std::vector<std::string>& tokens) {
  // Tokens that cannot be names are a mistake of the command line, told
  // before anything else is looked at.
  if (target.peripheral.empty()) {
    // Only without --peripheral: an explicit interface is opened without looking at the tokens.
    if (auto err = requireNamedTokens(label, tokens)) return err;
  }
  auto station = tavrik::resolveStationTarget(env, target.station);
  if (!station) return station.error();
  const callctx::Context& ctx = env.signals();
  if (!target.peripheral.empty()) {
    // An explicit peripheral skips the cache, the scan and the confirm step.
    return tavrik::openPeripheralSession(env, ctx, station->ID, station->Name, target.peripheral);
  }

  stationNames source(env, ctx, *station, label, protocol,
                      target.debug || tavrik::debugFromEnvironment());
  // A cached answer is confirmed on the session the verb goes on with; any
  // doubt about it (unknown, gone, unreadable) leads to a fresh scan.
  if (auto location = lookupNames(label, source.cached(), tokens)) {
    if (auto session = source.open(*location)) {
      auto listed = confirm(*session);
      // The cached location is used only if the session lists every token. Otherwise this session
      // is dropped and a scan follows.
      if (listed && carriesAll(*listed, tokens)) return session;
    }
  }
  // A Ctrl+C during the cached attempt stops here before the slower scan.
  if (ctx.cancelled()) return interrupted(label);

  auto scanned = source.scan(names);
  if (!scanned) return scanned.error();
  // Stored before the look-up, so a scan that fails to resolve the tokens still refreshes the
  // cache.
  source.store(*scanned);
  auto location = lookupNames(label, *scanned, tokens);
  if (!location) return location.error();
  auto session = source.open(*location);
  if (!session) return session.error();
  // Here only a failure of confirm matters; its names are not checked against the tokens again.
  if (auto listed = confirm(*session); !listed) return listed.error();
  return session;
}

}  // namespace detail

}  // namespace periphargs
