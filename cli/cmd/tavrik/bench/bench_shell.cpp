// Times a paste into a container shell for scripts/bench.sh:
//
//   tavrik_bench_shell paste <tavrik>  4 KiB typed at once (no bracketed-
//                                      paste marks: one key a byte) into
//                                      the console of `shell` on a
//                                      pseudo-terminal, until a fake
//                                      Station has every byte, against one
//                                      4 KiB SendInput through the same
//                                      cloud relay
//
// Prints one line with the mean time of a paste, its ratio to the
// yardstick and the calls a paste took.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrik/appliance/v1/shell.grpc.pb.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/fake_shell.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/process.h"

namespace {

namespace ap = tavrik::appliance::v1;
using Clock = std::chrono::steady_clock;

constexpr size_t kPaste = 4096;
constexpr int kPastes = 20;
constexpr int kCalls = 200;
constexpr char kKey[] = "bench-key";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Printable text with line ends, different each round.
std::string pasteText(int round) {
  std::string out;
  for (int i = 0; out.size() < kPaste; ++i) {
    out += "echo round " + std::to_string(round) + " line " + std::to_string(i) + "\r";
  }
  out.resize(kPaste);
  return out;
}

// What the shell id got: its bytes in order and the calls that brought them.
struct Received {
  std::string bytes;
  size_t calls = 0;
};
Received received(const std::vector<testkit::FakeShell::Input>& inputs, const std::string& id) {
  Received r;
  for (const auto& in : inputs) {
    if (in.id != id) continue;
    r.bytes += in.data;
    ++r.calls;
  }
  return r;
}

// One SendInput of 4 KiB through the relay, the mean of kCalls.
double oneSendInput(const testkit::FakeCloud& cloud) {
  std::ifstream caFile(cloud.caFile());
  std::stringstream pem;
  pem << caFile.rdbuf();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = pem.str();
  auto stub =
      ap::ShellService::NewStub(grpc::CreateChannel(cloud.address(), grpc::SslCredentials(tls)));
  auto call = [&](auto method, const auto& req, auto* resp) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
    ctx.AddMetadata("x-appliance-id", "st-1");
    return ((*stub).*method)(&ctx, req, resp);
  };
  ap::OpenShellSessionRequest open;
  open.set_image("ubuntu:26.04");
  ap::OpenShellSessionResponse opened;
  if (!call(&ap::ShellService::Stub::OpenSession, open, &opened).ok()) return -1;
  ap::SendShellInputRequest req;
  *req.mutable_handle() = opened.handle();
  req.set_data(pasteText(0));
  ap::SendShellInputResponse resp;
  for (int i = 0; i < 20; ++i) (void)call(&ap::ShellService::Stub::SendInput, req, &resp);
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    if (!call(&ap::ShellService::Stub::SendInput, req, &resp).ok()) return -1;
  }
  return ms(Clock::now() - start) / kCalls;
}

int paste(const std::string& tavrik) {
  testkit::FakeCloud cloud;
  testkit::FakeStation station;
  testkit::relayStation(cloud, station, "st-1");
  cloud.onUnary<tavrik::v1::ListAppliancesRequest, tavrik::v1::ListAppliancesResponse>(
      "/tavrik.v1.AdminService/ListAppliances", [](const auto&, auto* resp, const auto&) {
        resp->add_controllers()->set_controller_id("st-1");
        resp->mutable_controllers(0)->set_name("lab-01");
        return grpc::Status::OK;
      });
  testkit::FakeShell shells(station, {.echo = false});
  const double yardstick = oneSendInput(cloud);
  if (yardstick < 0) return 1;

  testing_support::TempDir dir;
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                                  {"LANG", "C.UTF-8"},
                                                  {"HOME", dir.path()},
                                                  {"TAVRIK_CONFIG_DIR", dir.path() + "/config"},
                                                  {"SSL_CERT_FILE", cloud.caFile()},
                                                  {"TAVRIK_API_KEY", kKey},
                                                  {"TAVRIK_SERVER", cloud.address()}};
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {tavrik, "shell", "--station", "lab-01"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  winsize ws{};
  ws.ws_col = 202;
  ws.ws_row = 64;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return 1;
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The console's frames are read and dropped, as a terminal shows them.
  std::thread drain([&] {
    char buf[65536];
    while (read(master, buf, sizeof buf) > 0) {
    }
  });
  // The console sends its size once it runs in raw mode and the shell opened.
  bool up = false;
  for (int i = 0; i < 4000 && !up; ++i) {
    up = !shells.resizes().empty();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The yardstick opened the first shell; the console the second.
  const std::string id = "sh-2";
  double total = 0;
  std::string sent;
  bool ok = up;
  for (int round = 1; ok && round <= kPastes; ++round) {
    const std::string text = pasteText(round);
    sent += text;
    const auto start = Clock::now();
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(master, text.data() + done, text.size() - done);
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    ok = ok && shells.waitFor(
                   [&](const auto& in) { return received(in, id).bytes.size() >= sent.size(); },
                   std::chrono::seconds(20));
    total += ms(Clock::now() - start);
  }
  const Received got = received(shells.inputs(), id);
  ok = ok && got.bytes == sent;
  (void)!write(master, "\x01q", 2);
  int status = 0;
  waitpid(pid, &status, 0);
  // The terminal's far end is gone: the drain's read fails.
  drain.join();
  close(master);
  if (!ok) {
    std::fprintf(stderr, "the paste did not reach the fake Station whole and in order\n");
    return 1;
  }
  const double mean = total / kPastes;
  std::printf(
      "shell: 4 KiB paste into the console %21.3f ms  x%.2f of one 4 KiB SendInput "
      "(%.3f ms); %.1f calls a paste\n",
      mean, mean / yardstick, yardstick, static_cast<double>(got.calls) / kPastes);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "paste" && argc > 2) return paste(argv[2]);
  std::fprintf(stderr, "usage: %s paste <tavrik>\n", argv[0]);
  return 2;
}
