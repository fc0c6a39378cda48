// A private DNS-SD network for tests: its own D-Bus daemon and avahi-daemon,
// the daemon in a network namespace of its own that holds only loopback (no
// multicast leaves the machine) and with its own /run, so it runs beside a
// system avahi-daemon. Services are published with avahi-publish. Clients
// reach it by DBUS_SYSTEM_BUS_ADDRESS = busAddress(). Everything it started
// is stopped when it ends.
//
//   testkit::MdnsLab lab;
//   if (!lab.skipReason().empty()) GTEST_SKIP() << lab.skipReason();
//   ASSERT_TRUE(lab.publish("ctl-a", "_tavrik-adopt._tcp", "ctl-a.local", "127.0.0.1", 7443));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace testkit {

// The one bus socket path of this test program, for every lab it starts:
// libdbus reads the bus address once per process. The first call sets
// DBUS_SYSTEM_BUS_ADDRESS to it.
const std::string& processBusSocket();

class MdnsLab {
 public:
  // Starts both daemons, the bus listening at busSocket (a path; "" for one
  // of the lab's own). Where this machine cannot run them (not root, a
  // program missing, no namespaces), nothing is started and skipReason()
  // says why; a daemon that does not come up fails the test.
  //
  // libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process: a test program
  // that browses in-process gives every lab the same busSocket.
  explicit MdnsLab(const std::string& busSocket = "");
  ~MdnsLab();
  MdnsLab(const MdnsLab&) = delete;
  MdnsLab& operator=(const MdnsLab&) = delete;

  const std::string& skipReason() const { return skip_; }
  // Whether both daemons run.
  bool ready() const { return ready_; }
  // "unix:path=..." of the lab's bus.
  std::string busAddress() const;

  // Publishes the instance of type on host, host's address record (once per
  // host) and waits until the daemon has established both; false, with a
  // test failure, otherwise.
  bool publish(const std::string& instance, const std::string& type, const std::string& host,
               const std::string& address, int port);
  // Withdraws everything published.
  void withdrawAll();
  // Stops avahi-daemon (its clients see it go) and leaves the bus running.
  void stopDaemon();

 private:
  testing_support::BackgroundProcess* startPublisher(const std::vector<std::string>& args);

  testing_support::TempDir dir_;
  std::string socket_;
  std::string skip_;
  bool ready_ = false;
  std::unique_ptr<testing_support::BackgroundProcess> bus_;
  std::unique_ptr<testing_support::BackgroundProcess> avahi_;
  std::vector<std::unique_ptr<testing_support::BackgroundProcess>> publishers_;
  std::vector<std::string> hosts_;
  int logs_ = 0;
};

}  // namespace testkit
