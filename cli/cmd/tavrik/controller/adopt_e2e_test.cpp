// What only the built program shows of controller adopt: exit statuses,
// Ctrl+C while it waits, and Avahi loaded only when a command browses. The
// verb, and its discovery through a real avahi-daemon, are tested
// in-process in adopt_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tavrik/adoption/v1/adoption_service.pb.h"
#include "testing/fake_adoption.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

namespace av1 = tavrik::adoption::v1;

// Full gRPC method paths ("/package.Service/Method"), which the fake cloud uses to route handlers
// and to count calls.
constexpr char kRequestEnrollmentMethod[] = "/tavrik.adoption.v1.CloudAdoptionService/RequestEnrollment";
constexpr char kGetStatusMethod[] = "/tavrik.adoption.v1.CloudAdoptionService/GetAdoptionStatus";

// The exact notice printed when the status wait ends without confirmation; the interrupt check
// searches the whole pty output for it.
const std::string kNotYetNotice =
    "Enrollment delivered, but controller has not yet dialled cloud over mTLS — check status "
    "with `tavrik controller list`.\n";

// Runs the built binary against a fake cloud and a fake adoption controller, with a fresh
// temporary home for each test.
class AdoptProgram : public ::testing::Test {
 protected:
  // Handlers are registered before any run. RequestEnrollment always issues adoption adp-1 with a
  // fixed payload. GetAdoptionStatus returns whatever status_ holds at that moment.
  void SetUp() override {
    // An open task: its id must not reach the controller (the fake checks).
    std::ofstream(home_.path() + "/task.json") << R"({"open":[{"id":"node-9"}]})";
    cloud_.onUnary<av1::RequestEnrollmentRequest, av1::RequestEnrollmentResponse>(
        kRequestEnrollmentMethod, [](const auto&, auto* resp, const testkit::CallInfo&) {
          resp->set_adoption_id("adp-1");
          resp->set_ciphertext("sealed");
          resp->set_encapsulated_key("key");
          return grpc::Status::OK;
        });
    // This handler runs on the fake cloud's server thread while the test thread may call answer(),
    // so both sides read and write status_ under mu_.
    cloud_.onUnary<av1::GetAdoptionStatusRequest, av1::GetAdoptionStatusResponse>(
        kGetStatusMethod, [this](const auto&, auto* resp, const testkit::CallInfo&) {
          std::lock_guard<std::mutex> l(mu_);
          resp->set_status(status_);
          resp->set_controller_id("st-new");
          resp->set_hardware_fingerprint("hw-9c1e");
          return grpc::Status::OK;
        });
  }

  // Sets the status returned by every later GetAdoptionStatus call until it is changed again;
  // ExitStatuses resets it before each case.
  void answer(av1::GetAdoptionStatusResponse::Status status) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
  }

  // No avahi-daemon on this bus: only --hostname can work.
  std::map<std::string, std::string> env() const {
    // Starts from cloudEnv's variables for this home, this cloud and the API key "key-123".
    auto e = testkit::cloudEnv(home_.path(), cloud_, "key-123");
    // The system bus points at a socket path that nothing creates, so any browse fails with
    // "Daemon not running".
    e["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + home_.path() + "/no-bus";
    return e;
  }

  // Runs the program with opts.env set to vars and returns its stdout, stderr and exit code.
  testing_support::ProcessResult run(const std::vector<std::string>& args,
                                     std::map<std::string, std::string> vars) {
    testing_support::ProcessOptions opts;
    opts.env = std::move(vars);
    return testing_support::runProcess(TAVRIK_BINARY, args, opts);
  }

  // The stdout a successful run prints before the status wait, for the given target. The machine
  // id, model, appliance id and org id are the fake controller's answers.
  std::string progress(const std::string& target) const {
    return "Connecting to controller at " + target +
           "\n"
           "Discovered controller: machine_id=mach-7f3a model=\"TVK-1000\"\n"
           "Signing key SHA-256: " +
           fingerprint() +
           " (compare it with the fingerprint the controller shows)\n"
           "Cloud issued enrollment payload (adoption_id=adp-1)\n"
           "Controller applied enrollment: appliance_id=st-new org_id=org-1\n";
  }

  // The fingerprint as sha256sum writes it, of the fake's key.
  std::string fingerprint() const {
    // Writes the fake's raw public key to a file so sha256sum hashes exactly those bytes. The
    // first 64 characters of its output are the hex digest, which the program's own fingerprint
    // line must match.
    const std::string file = home_.path() + "/sign.key";
    std::ofstream(file, std::ios::binary) << controller_.key().publicKey();
    auto r = testing_support::runProcess("/usr/bin/sha256sum", {file}, {});
    return r.out.substr(0, 64);
  }

  // Members are destroyed in reverse order, so the controller and cloud stop before the temporary
  // home is removed.
  testing_support::TempDir home_;
  testkit::FakeCloud cloud_;
  testkit::FakeAdoptionController controller_;
  std::mutex mu_;
  av1::GetAdoptionStatusResponse::Status status_ = av1::GetAdoptionStatusResponse::STATUS_CONFIRMED;
};

// The last stdout line after a CONFIRMED poll; it follows progress() on success.
const std::string kConfirmedOutput = "Confirmed: appliance_id=st-new hardware_fingerprint=hw-9c1e\n";

// Each case is one run of the binary, with stdout, stderr and exit code compared exactly.
TEST_F(AdoptProgram, ExitStatuses) {
  // A library by libavahi-client's name that lacks its functions.
  std::filesystem::create_directories(home_.path() + "/lib");
  // LD_LIBRARY_PATH makes the loader pick this copy over the system library. Loading succeeds by
  // name, but symbol lookup fails, and the error names the symbol that failed.
  std::filesystem::copy_file(NO_AVAHI, home_.path() + "/lib/libavahi-client.so.3");
  auto withBrokenAvahi = env();
  withBrokenAvahi["LD_LIBRARY_PATH"] = home_.path() + "/lib";

  // A given --hostname skips DNS-SD, so these runs need no daemon.
  const std::vector<std::string> named = {"controller",          "adopt",  "--hostname",
                                          controller_.address(), "--name", "lab-7"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    av1::GetAdoptionStatusResponse::Status status;
    std::string out;
    std::string err;
    int exit;
  };
  // A status of {} leaves the zero value; those runs fail before any status poll. In "expired",
  // stdout still carries every progress line, since the failure only comes at the wait.
  const Case cases[] = {
      {"confirmed, no DNS-SD needed", named, env(),
       av1::GetAdoptionStatusResponse::STATUS_CONFIRMED,
       progress(controller_.address()) + kConfirmedOutput, "", 0},
      {"expired", named, env(), av1::GetAdoptionStatusResponse::STATUS_EXPIRED,
       progress(controller_.address()),
       "tavrik: adoption adp-1 expired before the controller confirmed it; run 'tavrik "
       "controller adopt' again\n",
       1},
      {"no name", {"controller", "adopt"}, env(), {}, "", "tavrik: --name is required\n", 1},
      {"no avahi-daemon",
       {"controller", "adopt", "--name", "lab-7"},
       env(),
       {},
       "",
       "tavrik: zeroconf resolver: Daemon not running\n",
       1},
      {"libavahi-client unusable",
       {"controller", "adopt", "--name", "lab-7"},
       withBrokenAvahi,
       {},
       "",
       "tavrik: cannot load libavahi-client (" + home_.path() +
           "/lib/libavahi-client.so.3: undefined symbol: avahi_threaded_poll_new); install the "
           "libavahi-client3 package\n",
       1},
  };
  // Every case shares one fixture, cloud and controller, so answer() must set the status before
  // each run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status);
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.exit);
  }
}

TEST_F(AdoptProgram, InterruptWhileWaitingEndsWithTheNotice) {
  // PENDING keeps the program polling, so it is still waiting when the signal arrives.
  answer(av1::GetAdoptionStatusResponse::STATUS_PENDING);
  testkit::PtyRun pty(
      TAVRIK_BINARY,
      {"controller", "adopt", "--hostname", controller_.address(), "--name", "lab-7"}, env(), 200);
  // Waiting for this line and then for at least one status call makes SIGINT land during the wait,
  // not earlier in the flow.
  ASSERT_TRUE(pty.readUntil("Controller applied enrollment"));
  ASSERT_TRUE(cloud_.waitForCalls(kGetStatusMethod, 1));
  // SIGINT is what Ctrl+C sends. The program must end the wait with exit status 0 and the notice,
  // not report a failure.
  kill(pty.pid(), SIGINT);
  EXPECT_EQ(pty.finish(), 0);
  EXPECT_NE(pty.output().find(kNotYetNotice), std::string::npos) << pty.output();
}

// Start-up stays cheap: libavahi-client (and D-Bus under it) is loaded by
// the commands that browse, not linked into the program.
TEST_F(AdoptProgram, LinksNoAvahi) {
  // ldd lists the binary's dynamic dependencies, one per line with the library name first.
  auto r = testing_support::runProcess("/usr/bin/ldd", {TAVRIK_BINARY}, {});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> libs;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    // Cutting at ".so" drops version suffixes: "libc.so.6" becomes "libc".
    name = name.substr(0, name.find(".so"));
    // The vDSO and the dynamic loader appear for every binary and are not link choices.
    if (name == "linux-vdso" || name.find("ld-linux") != std::string::npos) continue;
#ifdef TAVRIK_SANITIZED
    // Sanitizer builds pull in these runtime libraries, so they are ignored there.
    if (name == "libasan" || name == "libubsan" || name == "libstdc++" || name == "libgcc_s")
      continue;
#endif
    libs.insert(name);
  }
  // An exact set: any added dependency, such as libavahi-client or the D-Bus library under it,
  // fails the check.
  EXPECT_EQ(libs, (std::set<std::string>{"libc", "libm", "libz"})) << r.out;
}

}  // namespace
}  // namespace tavrik
