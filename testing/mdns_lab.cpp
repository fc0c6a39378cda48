/*
 * Builds the DNS-SD lab in order. The constructor first checks for root, for the three programs,
 * and that a throwaway child can enter new namespaces; at the first check that fails it records a
 * skip reason and starts nothing. It then writes the bus and avahi configuration into the lab's
 * temporary directory, starts dbus-daemon and waits until its socket listens, then starts
 * avahi-daemon inside isolate() and waits for its startup line. publish() starts one avahi-publish
 * per record and remembers hosts, so each address record is published once. Teardown runs
 * publishers, then the daemon, then the bus.
 */
#include "testing/mdns_lab.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/eventually.h"

namespace testkit {

namespace {

// Absolute paths are needed because BackgroundProcess hands the path straight to execve with no
// PATH search; the constructor checks that the first three are executable.
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kAvahiPublish = "/usr/bin/avahi-publish";
// Used only as the probe program that shows whether isolate() succeeds on this machine.
constexpr const char* kTrue = "/bin/true";

// In the child, before exec: a network namespace holding only loopback,
// brought up, and a private /run (the daemon's pid file and socket live
// there). Async-signal-safe calls only.
int isolate() {
  // The return codes 10 to 13 tell which step failed; the constructor's probe puts that code in
  // the skip reason.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 10;
  // Marking every mount private first keeps the tmpfs laid over /run from spreading back to the
  // host's mount namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return 12;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 13;
  ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  // Three bytes copy "lo" with its terminating NUL.
  memcpy(ifr.ifr_name, "lo", 3);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return 13;
  // The current flags were read first, so only IFF_UP is added and the rest stay as they were.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return 13;
  close(s);
  return 0;
}

void writeLabFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Whether a socket listens at path, as /proc/net/unix tells: the file is
// there before its socket listens.
bool listensAt(const std::string& path) {
  std::ifstream f("/proc/net/unix");
  std::string line;
  std::getline(f, line);  // the heading
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    // A row for an unnamed socket has no path field, so the extraction fails and that row is
    // skipped.
    std::string num, refs, protocol, flags, type, state, inode, at;
    // Flags 00010000: accepting connections.
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> at && at == path &&
        flags == "00010000") {
      return true;
    }
  }
  return false;
}

}  // namespace

// dir_ is declared before socket_, so its path already exists when the default socket path is
// built from it.
MdnsLab::MdnsLab(const std::string& busSocket)
    : socket_(busSocket.empty() ? dir_.path() + "/bus" : busSocket) {
  if (geteuid() != 0) {
    skip_ = "the DNS-SD lab runs only as root (it starts its own D-Bus and avahi-daemon)";
    return;
  }
  for (const char* program : {kDbusDaemon, kAvahiDaemon, kAvahiPublish}) {
    if (access(program, X_OK) != 0) {
      skip_ = std::string("the DNS-SD lab needs ") + program +
              " (packages dbus, avahi-daemon, avahi-utils; scripts/install-deps.sh)";
      return;
    }
  }
  {
    // Runs /bin/true through isolate() and waits for it to end; a nonzero code, such as 12 when
    // the tmpfs mount fails, skips the lab instead of failing the test.
    testing_support::BackgroundProcess probe(kTrue, {}, {}, dir_.path() + "/probe.log", isolate);
    while (probe.running()) usleep(5000);
    if (probe.exitCode() != 0) {
      skip_ = "the DNS-SD lab cannot make a network and mount namespace here (step " +
              std::to_string(probe.exitCode()) + ")";
      return;
    }
  }

  writeLabFile(
      dir_.path() + "/bus.conf",
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>custom</type>\n"
      "  <listen>unix:path=" +
          socket_ +
          "</listen>\n"
          "  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n"
          "    <allow user=\"*\"/>\n"
          "    <allow own=\"*\"/>\n"
          "    <allow send_destination=\"*\"/>\n"
          "    <allow receive_sender=\"*\"/>\n"
          "  </policy>\n"
          "</busconfig>\n");
  writeLabFile(dir_.path() + "/avahi.conf",
               "[server]\n"
               "host-name=tavrik-lab\n"
               "use-ipv4=yes\n"
               "use-ipv6=yes\n"
               "enable-dbus=yes\n"
               "[wide-area]\n"
               "enable-wide-area=no\n"
               "[publish]\n"
               "publish-addresses=no\n"
               "publish-hinfo=no\n"
               "publish-workstation=no\n"
               "publish-domain=no\n");

  // Removes a socket file left by an earlier lab at the same path (processBusSocket shares one),
  // so dbus-daemon can bind it.
  unlink(socket_.c_str());
  bus_ = std::make_unique<testing_support::BackgroundProcess>(
      kDbusDaemon,
      std::vector<std::string>{"--config-file=" + dir_.path() + "/bus.conf", "--nofork",
                               "--nopidfile"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir_.path() + "/bus.log");
  // The wait also ends when the daemon dies, so the check below decides between started and
  // failed.
  eventually([&] { return listensAt(socket_) || !bus_->running(); });
  if (!listensAt(socket_)) {
    ADD_FAILURE() << "the lab's dbus-daemon did not start:\n" << bus_->log();
    return;
  }
  // Only avahi-daemon runs inside isolate(); DBUS_SYSTEM_BUS_ADDRESS points it at the lab's bus
  // rather than the system one.
  avahi_ = std::make_unique<testing_support::BackgroundProcess>(
      kAvahiDaemon,
      std::vector<std::string>{"-f", dir_.path() + "/avahi.conf", "--no-drop-root", "--no-chroot",
                               "--no-rlimits", "--no-proc-title"},
      std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/bin"},
                                         {"DBUS_SYSTEM_BUS_ADDRESS", busAddress()}},
      dir_.path() + "/avahi.log", isolate);
  if (!avahi_->waitForLog("Server startup complete")) {
    ADD_FAILURE() << "the lab's avahi-daemon did not start:\n" << avahi_->log();
    return;
  }
  ready_ = true;
}

MdnsLab::~MdnsLab() {
  // Publishers are stopped before the daemon they talk to.
  withdrawAll();
  // The daemon before its bus.
  avahi_.reset();
  bus_.reset();
  unlink(socket_.c_str());
}

std::string MdnsLab::busAddress() const { return "unix:path=" + socket_; }

// Each publisher writes to its own numbered log, so a failure report shows that publisher's output
// alone.
testing_support::BackgroundProcess* MdnsLab::startPublisher(const std::vector<std::string>& args) {
  const std::string log = dir_.path() + "/publish-" + std::to_string(++logs_) + ".log";
  publishers_.push_back(std::make_unique<testing_support::BackgroundProcess>(
      kAvahiPublish, args,
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                         {"DBUS_SYSTEM_BUS_ADDRESS", busAddress()}},
      log));
  return publishers_.back().get();
}

bool MdnsLab::publish(const std::string& instance, const std::string& type, const std::string& host,
                      const std::string& address, int port) {
  if (!ready_) {
    ADD_FAILURE() << "the DNS-SD lab is not running";
    return false;
  }
  std::vector<testing_support::BackgroundProcess*> started;
  // A host already in hosts_ has its address record published, so only the service record is added
  // for it.
  if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
    hosts_.push_back(host);
    // -R: no reverse record, so several hosts may share one address.
    started.push_back(startPublisher({"-a", "-R", host, address}));
  }
  started.push_back(startPublisher({"-s", "-H", host, instance, type, std::to_string(port)}));
  for (auto* p : started) {
    // Both records must be established; the first one that is not ends publish() with a failure
    // and its log.
    if (!p->waitForLog("Established under name")) {
      ADD_FAILURE() << "avahi-publish did not establish " << instance << ":\n" << p->log();
      return false;
    }
  }
  return true;
}

// Clearing ready_ makes any later publish() fail until a new lab is made.
void MdnsLab::stopDaemon() {
  withdrawAll();
  avahi_.reset();
  ready_ = false;
}

void MdnsLab::withdrawAll() {
  // Destroying each BackgroundProcess stops that avahi-publish, which withdraws its record.
  publishers_.clear();
  hosts_.clear();
}

const std::string& processBusSocket() {
  // The lambda runs once per process. Its TempDir is static, so the directory lasts as long as the
  // program, and the environment variable is set before any lab or client reads it.
  static const std::string path = [] {
    static testing_support::TempDir dir;
    const std::string socket = dir.path() + "/bus";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    return socket;
  }();
  return path;
}

}  // namespace testkit
