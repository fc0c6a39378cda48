// The Avahi client: its load and connection errors, and browsing a real
// avahi-daemon (the lab's, on a private bus and loopback only).
#include "cli/internal/zeroconf/zeroconf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/mdns_lab.h"
#include "testing/process.h"

namespace zeroconf {
namespace {

using namespace std::chrono_literals;

// The file the library is loaded from, for one test.
class LibraryFile {
 public:
  // Points the loader at file for the lifetime of one test and goes back to the default file on
  // destruction, so later tests load the usual library.
  explicit LibraryFile(const std::string& file) { setLibraryFile(file); }
  ~LibraryFile() { setLibraryFile(""); }
};

TEST(Zeroconf, UnloadableLibraryIsOneUserError) {
  struct Case {
    std::string file;
    std::string why;  // as the dynamic loader says it
  };
  // The second case names a file that loads but lacks avahi_threaded_poll_new, so the failure
  // comes from looking up a symbol rather than from opening the file.
  const Case cases[] = {
      {"libavahi-missing.so.3",
       "libavahi-missing.so.3: cannot open shared object file: No such file or directory"},
      {NO_AVAHI, std::string(NO_AVAHI) + ": undefined symbol: avahi_threaded_poll_new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LibraryFile file(c.file);
    // A second attempt must fail with the same user error, even though each file is opened at most
    // once per process.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = newResolver();
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().isUser());
      EXPECT_EQ(r.error().text(), "cannot load libavahi-client (" + c.why +
                                      "); install the libavahi-client3 package");
    }
  }
}

TEST(Zeroconf, NoDaemonOnTheBusIsAvahisReason) {
  // No lab daemon is started on this bus, so the connection fails with Avahi's own reason, which
  // is not a user error.
  testkit::processBusSocket();
  auto r = newResolver();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().isUser());
  EXPECT_EQ(r.error().text(), "Daemon not running");
}

// What a browse reported, waited on from the test's thread.
class Seen {
 public:
  // Runs on the resolver's thread: each entry is appended under the lock, and every waiter is
  // woken to check the whole list again.
  FoundFn found() {
    return [this](Entry e) {
      std::lock_guard<std::mutex> l(mu_);
      entries_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  // Only the latest failure text is kept; an empty text would look to waitForFailure as though
  // nothing had failed.
  FailedFn failed() {
    return [this](errs::Error err) {
      std::lock_guard<std::mutex> l(mu_);
      failure_ = err.text();
      cv_.notify_all();
    };
  }
  // The first entry of each instance, once every one of names has come.
  std::map<std::string, Entry> waitFor(const std::vector<std::string>& names) {
    std::unique_lock<std::mutex> l(mu_);
    std::map<std::string, Entry> byName;
    // Each wake-up rebuilds byName from all entries, and emplace keeps the first entry per
    // instance. After 30 seconds whatever has come is returned, and the count assertions name the
    // instance that is missing.
    cv_.wait_for(l, 30s, [&] {
      byName.clear();
      for (const auto& e : entries_) byName.emplace(e.instance, e);
      for (const auto& n : names) {
        if (!byName.count(n)) return false;
      }
      return true;
    });
    return byName;
  }
  std::string waitForFailure() {
    std::unique_lock<std::mutex> l(mu_);
    // On timeout this returns "", which then fails the comparison with the expected text.
    cv_.wait_for(l, 30s, [&] { return !failure_.empty(); });
    return failure_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::string failure_;
};

TEST(Zeroconf, BrowseResolvesEachInstanceOfTheType) {
  testkit::MdnsLab lab(testkit::processBusSocket());
  if (!lab.skipReason().empty()) GTEST_SKIP() << lab.skipReason();
  ASSERT_TRUE(lab.ready());
  ASSERT_TRUE(lab.publish("ctl-a", "_tavrik-adopt._tcp", "ctl-a.local", "127.0.0.1", 7443));
  // ctl-b advertises only a link-local IPv6 address, so its entry has to carry a zone.
  ASSERT_TRUE(lab.publish("ctl-b", "_tavrik-adopt._tcp", "ctl-b.local", "fe80::1", 7444));
  // Published under another type: the browse must never report it.
  ASSERT_TRUE(lab.publish("printer", "_ipp._tcp", "printer.local", "127.0.0.2", 631));

  auto resolver = newResolver();
  ASSERT_TRUE(resolver.ok()) << resolver.error().text();
  Seen seen;
  // The callbacks hold a pointer to seen, so seen must outlive the browse.
  auto browse = (*resolver)->browse("_tavrik-adopt._tcp", "local", seen.found(), seen.failed());
  ASSERT_TRUE(browse.ok()) << browse.error().text();
  auto got = seen.waitFor({"ctl-a", "ctl-b"});
  // Once reset returns, no callback runs, so seen is no longer written from the resolver's thread.
  browse->reset();

  ASSERT_EQ(got.count("ctl-a"), 1u);
  ASSERT_EQ(got.count("ctl-b"), 1u);
  EXPECT_EQ(got.count("printer"), 0u);
  const Entry& a = got["ctl-a"];
  EXPECT_EQ(a.hostName, "ctl-a.local");
  EXPECT_EQ(a.port, 7443);
  EXPECT_EQ(a.ipv4, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(a.ipv6.empty());
  // A link-local address is of no use without the interface it was seen on.
  const Entry& b = got["ctl-b"];
  EXPECT_EQ(b.port, 7444);
  EXPECT_TRUE(b.ipv4.empty());
  // The lab publishes on loopback only, so the zone is lo.
  EXPECT_EQ(b.ipv6, std::vector<std::string>{"fe80::1%lo"});
}

TEST(Zeroconf, BrowseFailsWhenTheDaemonGoes) {
  testkit::MdnsLab lab(testkit::processBusSocket());
  if (!lab.skipReason().empty()) GTEST_SKIP() << lab.skipReason();
  ASSERT_TRUE(lab.ready());

  auto resolver = newResolver();
  ASSERT_TRUE(resolver.ok()) << resolver.error().text();
  Seen seen;
  auto browse = (*resolver)->browse("_tavrik-adopt._tcp", "local", seen.found(), seen.failed());
  ASSERT_TRUE(browse.ok()) << browse.error().text();
  // Stopping the daemon ends the browse on its own; the end arrives through the failed callback,
  // with Avahi's text.
  lab.stopDaemon();
  EXPECT_EQ(seen.waitForFailure(), "Daemon connection failed");
}

}  // namespace
}  // namespace zeroconf
