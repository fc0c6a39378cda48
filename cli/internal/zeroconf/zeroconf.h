// DNS-SD browsing through the system's Avahi daemon (libavahi-client over
// D-Bus). The library is loaded when the first browse needs it rather than
// when the program starts: most commands never look for services.
//
//   auto resolver = zeroconf::newResolver();
//   if (!resolver) return errs::Wrap("zeroconf resolver: ", resolver.error());
//   auto browse = (*resolver)->browse("_tavrik-adopt._tcp", "local",
//                                     [&](zeroconf::Entry e) { ... },
//                                     [&](errs::Error err) { ... });
//   ... wait; entries arrive on the resolver's own thread ...
//   browse->reset();  // no callback runs after this
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace zeroconf {

// One resolved service instance as one interface and protocol saw it. The
// same instance seen on several interfaces or over IPv4 and IPv6 comes as
// several entries with the same instance name.
struct Entry {
  std::string instance;  // the service instance name ("lab-ctl-7")
  std::string hostName;  // as advertised ("ctl-7.local"; may end in a dot)
  uint16_t port = 0;
  std::vector<std::string> ipv4;  // dotted decimal
  // Usual text form; a link-local address carries its interface zone
  // ("fe80::1%eth0"), without which it cannot be dialled.
  std::vector<std::string> ipv6;
};

using FoundFn = std::function<void(Entry)>;
// The browse stopped by itself (the daemon went away, the browser failed).
using FailedFn = std::function<void(errs::Error)>;

// A browse in progress; destroying it stops the browse, and once the
// destructor returns no callback runs.
class Browse {
 public:
  virtual ~Browse() = default;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Starts browsing for type in domain and resolving what it finds; the
  // callbacks run on the resolver's own thread. Fails when the browse
  // cannot start (with the daemon's reason).
  [[nodiscard]] virtual errs::Result<std::unique_ptr<Browse>> browse(const std::string& type,
                                                                     const std::string& domain,
                                                                     FoundFn found,
                                                                     FailedFn failed) = 0;
};

// A resolver connected to the Avahi daemon on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set). Fails with Avahi's reason ("Daemon
// not running") or, when libavahi-client cannot be loaded, with the user error
//   cannot load libavahi-client (<why>); install the libavahi-client3 package
errs::Result<std::unique_ptr<Resolver>> newResolver();

// For tests: the file the library is loaded from ("" : libavahi-client.so.3).
// Each file is opened at most once per process; a library once loaded stays.
void setLibraryFile(std::string file);

}  // namespace zeroconf
