/*
 * Finds DNS-SD services through libavahi-client loaded at run time. open resolves each needed
 * function once through loader, newResolver then makes an AvahiResolver that creates a threaded
 * poll and client and starts the poll thread. browse starts an AvahiBrowse under the poll lock;
 * its browser callback makes a service resolver for each new service, and each resolved address
 * goes to found as an Entry. A browser or client failure goes to failed at most once per browse.
 * Each browse holds a reference to its resolver and takes its lock in its destructor, so the
 * resolver must outlive its browses.
 */
#include "cli/internal/zeroconf/zeroconf.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "cli/internal/dynlib/dynlib.h"

namespace zeroconf {

namespace {

// The file loaded unless setLibraryFile names another.
constexpr const char* kDefaultFile = "libavahi-client.so.3";

// The functions of libavahi-client and of libavahi-common, which it pulls in.
struct Api {
  // Each pointer takes its type from the header's declaration, so calls through it are checked
  // against the header's signature.
  decltype(&::avahi_threaded_poll_new) threaded_poll_new;
  decltype(&::avahi_threaded_poll_free) threaded_poll_free;
  decltype(&::avahi_threaded_poll_get) threaded_poll_get;
  decltype(&::avahi_threaded_poll_start) threaded_poll_start;
  decltype(&::avahi_threaded_poll_stop) threaded_poll_stop;
  decltype(&::avahi_threaded_poll_lock) threaded_poll_lock;
  decltype(&::avahi_threaded_poll_unlock) threaded_poll_unlock;
  decltype(&::avahi_strerror) strerror;
  decltype(&::avahi_address_snprint) address_snprint;
  decltype(&::avahi_client_new) client_new;
  decltype(&::avahi_client_free) client_free;
  decltype(&::avahi_client_errno) client_errno;
  decltype(&::avahi_service_browser_new) service_browser_new;
  decltype(&::avahi_service_browser_free) service_browser_free;
  decltype(&::avahi_service_resolver_new) service_resolver_new;
  decltype(&::avahi_service_resolver_free) service_resolver_free;
};

// Every load failure becomes a user error that names the package to install.
errs::Error loadError(const std::string& why) {
  return errs::User("cannot load libavahi-client (" + why +
                    "); install the libavahi-client3 package");
}

// The && chain stops at the first missing function and leaves its reason in why; a library with
// the right name but none of these functions fails at the first one.
errs::Result<Api> open(const std::string& file) {
  auto lib = dynlib::Library::open(file);
  if (!lib) return loadError(lib.error().text());
  Api api{};
  std::string why;
  // The libavahi-common functions come through libavahi-client, which
  // depends on it.
  bool ok = lib->resolve("avahi_threaded_poll_new", api.threaded_poll_new, why) &&
            lib->resolve("avahi_threaded_poll_free", api.threaded_poll_free, why) &&
            lib->resolve("avahi_threaded_poll_get", api.threaded_poll_get, why) &&
            lib->resolve("avahi_threaded_poll_start", api.threaded_poll_start, why) &&
            lib->resolve("avahi_threaded_poll_stop", api.threaded_poll_stop, why) &&
            lib->resolve("avahi_threaded_poll_lock", api.threaded_poll_lock, why) &&
            lib->resolve("avahi_threaded_poll_unlock", api.threaded_poll_unlock, why) &&
            lib->resolve("avahi_strerror", api.strerror, why) &&
            lib->resolve("avahi_address_snprint", api.address_snprint, why) &&
            lib->resolve("avahi_client_new", api.client_new, why) &&
            lib->resolve("avahi_client_free", api.client_free, why) &&
            lib->resolve("avahi_client_errno", api.client_errno, why) &&
            lib->resolve("avahi_service_browser_new", api.service_browser_new, why) &&
            lib->resolve("avahi_service_browser_free", api.service_browser_free, why) &&
            lib->resolve("avahi_service_resolver_new", api.service_resolver_new, why) &&
            lib->resolve("avahi_service_resolver_free", api.service_resolver_free, why);
  if (!ok) return loadError(why);
  // Kept for the rest of the process: libdbus does not support being unloaded.
  lib->keep();
  return api;
}

dynlib::OnFirstUse<Api>& loader() {
  // Allocated and never deleted, so no destructor runs at exit while resolvers may still use the
  // Api.
  static auto* l = new dynlib::OnFirstUse<Api>(kDefaultFile, open);  // resolvers keep Api pointers
  return *l;
}

errs::Result<const Api*> load() { return loader().load(); }

// Matches fe80::/10: first byte 0xfe and top two bits of the second byte 10, so fe80:: and febf::
// match (0x80 and 0xbf masked give 0x80) but fec0:: does not.
bool isLinkLocal(const AvahiIPv6Address& a) {
  return a.address[0] == 0xfe && (a.address[1] & 0xc0) == 0x80;
}

class AvahiResolver;

// One browse: owns its Avahi browser and the service resolvers still pending, and passes results
// to found and at most one failure to failed.
class AvahiBrowse final : public Browse {
 public:
  AvahiBrowse(AvahiResolver& owner, FoundFn found, FailedFn failed)
      : owner_(owner), found_(std::move(found)), failed_(std::move(failed)) {}
  ~AvahiBrowse() override;

  // The rest runs on the poll thread, or with its lock held.
  errs::Error start(const std::string& type, const std::string& domain);
  void fail(const std::string& why);

 private:
  static void onBrowse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags flags, void* self);
  static void onResolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto,
                        AvahiResolverEvent event, const char* name, const char* type,
                        const char* domain, const char* host, const AvahiAddress* a, uint16_t port,
                        AvahiStringList* txt, AvahiLookupResultFlags flags, void* self);

  AvahiResolver& owner_;
  FoundFn found_;
  FailedFn failed_;
  bool failedOnce_ = false;
  AvahiServiceBrowser* browser_ = nullptr;
  // Pending resolvers only: onResolve removes and frees each as it finishes, the destructor frees
  // the rest.
  std::set<AvahiServiceResolver*> resolvers_;
};

class AvahiResolver final : public Resolver {
 public:
  explicit AvahiResolver(const Api& api) : api_(api) {}
  // The poll thread is stopped first so that no callback runs while the client and poll are being
  // freed.
  ~AvahiResolver() override {
    if (poll_ != nullptr) api_.threaded_poll_stop(poll_);
    // Frees the client's browsers and resolvers with it.
    if (client_ != nullptr) api_.client_free(client_);
    if (poll_ != nullptr) api_.threaded_poll_free(poll_);
  }

  // A failure partway leaves what was made in poll_ and client_, and the destructor frees it.
  errs::Error connect() {
    poll_ = api_.threaded_poll_new();
    if (poll_ == nullptr) return errs::New(api_.strerror(AVAHI_ERR_NO_MEMORY));
    int error = 0;
    // onClient can be called during this call, before client_ is set; it ignores states while
    // client_ is still null.
    client_ =
        api_.client_new(api_.threaded_poll_get(poll_), AvahiClientFlags(0), onClient, this, &error);
    if (client_ == nullptr) return errs::New(api_.strerror(error));
    if (api_.threaded_poll_start(poll_) < 0) {
      return errs::New("cannot start the DNS-SD event thread");
    }
    return {};
  }

  errs::Result<std::unique_ptr<Browse>> browse(const std::string& type, const std::string& domain,
                                               FoundFn found, FailedFn failed) override {
    // The lock is declared after b, so when start fails it is released before b's destructor,
    // which takes it again, runs.
    auto b = std::make_unique<AvahiBrowse>(*this, std::move(found), std::move(failed));
    Locked lock(*this);
    if (errs::Error err = b->start(type, domain)) return err;
    // Registered under the lock so onClient never sees the set mid-change.
    browses_.insert(b.get());
    return std::unique_ptr<Browse>(std::move(b));
  }

  // Holds the poll thread's lock: callbacks run under it.
  class Locked {
   public:
    explicit Locked(AvahiResolver& r) : r_(r) { r_.api_.threaded_poll_lock(r_.poll_); }
    ~Locked() { r_.api_.threaded_poll_unlock(r_.poll_); }

   private:
    AvahiResolver& r_;
  };

  const Api& api() const { return api_; }
  AvahiClient* client() const { return client_; }
  // Reads the client's last error code; meant for calls made with the poll lock held.
  std::string lastError() const { return api_.strerror(api_.client_errno(client_)); }
  void forget(AvahiBrowse* b) { browses_.erase(b); }

 private:
  // Only a client failure matters here; it is passed to every live browse, and fail keeps each one
  // to a single report.
  static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
    auto* r = static_cast<AvahiResolver*>(self);
    if (state != AVAHI_CLIENT_FAILURE || r->client_ == nullptr) return;
    const std::string why = r->api_.strerror(r->api_.client_errno(c));
    for (AvahiBrowse* b : r->browses_) b->fail(why);
  }

  const Api& api_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::set<AvahiBrowse*> browses_;  // under the poll lock
};

// Unregistering under the lock stops onClient reaching this browse; freeing the pending resolvers
// and the browser stops callbacks that would reach a freed this.
AvahiBrowse::~AvahiBrowse() {
  AvahiResolver::Locked lock(owner_);
  owner_.forget(this);
  const Api& api = owner_.api();
  for (AvahiServiceResolver* r : resolvers_) api.service_resolver_free(r);
  if (browser_ != nullptr) api.service_browser_free(browser_);
}

errs::Error AvahiBrowse::start(const std::string& type, const std::string& domain) {
  // Unspecified interface and protocol browse on every interface over both IPv4 and IPv6.
  browser_ = owner_.api().service_browser_new(owner_.client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                              type.c_str(), domain.c_str(), AvahiLookupFlags(0),
                                              onBrowse, this);
  if (browser_ == nullptr) return errs::New(owner_.lastError());
  return {};
}

// Later failures, from the browser or the client, are dropped once one is reported; an empty
// failed drops it too.
void AvahiBrowse::fail(const std::string& why) {
  if (failedOnce_) return;
  failedOnce_ = true;
  if (failed_) failed_(errs::New(why));
}

void AvahiBrowse::onBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                           AvahiBrowserEvent event, const char* name, const char* type,
                           const char* domain, AvahiLookupResultFlags, void* self) {
  auto* b = static_cast<AvahiBrowse*>(self);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      // The address protocol is left unspecified so the resolver may return an IPv4 or IPv6
      // address; this browse is passed as context so onResolve can reach its set and callbacks.
      AvahiServiceResolver* r = b->owner_.api().service_resolver_new(
          b->owner_.client(), iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
          AvahiLookupFlags(0), onResolve, b);
      // The daemon refuses more resolvers than it allows one client; what
      // cannot be resolved is not reported.
      if (r != nullptr) b->resolvers_.insert(r);
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      b->fail(b->owner_.lastError());
      break;
    // Removals and the other browser events are not reported.
    default:
      break;
  }
}

void AvahiBrowse::onResolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol,
                            AvahiResolverEvent event, const char* name, const char*, const char*,
                            const char* host, const AvahiAddress* a, uint16_t port,
                            AvahiStringList*, AvahiLookupResultFlags, void* self) {
  auto* b = static_cast<AvahiBrowse*>(self);
  // Removed first and freed at the end whatever the event, so a failed resolve is dropped without
  // a report.
  b->resolvers_.erase(r);
  const Api& api = b->owner_.api();
  if (event == AVAHI_RESOLVER_FOUND && a != nullptr) {
    Entry e;
    e.instance = name != nullptr ? name : "";
    e.hostName = host != nullptr ? host : "";
    e.port = port;
    // AVAHI_ADDRESS_STR_MAX fits any IPv4 or IPv6 text.
    char text[AVAHI_ADDRESS_STR_MAX];
    api.address_snprint(text, sizeof text, a);
    if (a->proto == AVAHI_PROTO_INET) {
      e.ipv4.emplace_back(text);
    } else if (a->proto == AVAHI_PROTO_INET6) {
      std::string addr = text;
      char ifname[IF_NAMESIZE];
      // A scope is added only to link-local addresses with a valid interface index, for example
      // fe80::1 on interface index 2 named eth0 becomes "fe80::1%eth0"; without it the address is
      // ambiguous across interfaces.
      if (isLinkLocal(a->data.ipv6) && iface >= 0 &&
          if_indextoname(static_cast<unsigned>(iface), ifname) != nullptr) {
        addr += "%" + std::string(ifname);
      }
      e.ipv6.push_back(std::move(addr));
    }
    // Each resolved address gives one Entry holding a single address.
    if (b->found_) b->found_(std::move(e));
  }
  api.service_resolver_free(r);
}

}  // namespace

// A load failure is returned as is; a connect failure destroys r, whose destructor frees what
// connect made.
errs::Result<std::unique_ptr<Resolver>> newResolver() {
  auto api = load();
  if (!api) return api.error();
  auto r = std::make_unique<AvahiResolver>(**api);
  if (errs::Error err = r->connect()) return err;
  return std::unique_ptr<Resolver>(std::move(r));
}

// Changes the file the shared loader opens.
void setLibraryFile(std::string file) { loader().setFile(std::move(file)); }

}  // namespace zeroconf
