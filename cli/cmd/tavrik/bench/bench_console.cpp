// Times the console for scripts/bench.sh:
//
//   tavrik_bench_console frame           one 200 x 60 frame of coloured text
//   tavrik_bench_console flood <tavrik>  20 MiB of coloured log lines from a
//                                        fake Station into `connect` in tmux
//                                        at 200 x 60, against tmux cat-ing
//                                        the same text in a pane that size
//
// Prints one line per measure.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cli/internal/tui/model.h"
#include "cli/internal/tui/view.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/fake_tty.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both measures stop their clock once tmux shows this marker, and the generated log lines never
// contain it, so it is seen only after the whole flood.
constexpr char kEnd[] = "END-OF-FLOOD";

// Log lines with coloured times and levels, size bytes or a little more.
std::string floodText(size_t size) {
  std::string out;
  out.reserve(size + 256);
  // Whole lines are appended until size is reached, so the result overshoots by less than one
  // line, which the reserve of size + 256 covers; the time colour cycles through 31 to 37 with i %
  // 7.
  for (int i = 0; out.size() < size; ++i) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "\x1b[%dm2026-01-01 12:00:%02d.%03d\x1b[0m \x1b[1;32mINFO\x1b[0m "
                  "service/worker-%d: processed request id=%d bytes=%d status=ok latency=%dms\r\n",
                  31 + i % 7, i % 60, i % 1000, i % 17, i, i * 7 % 9999, i % 90);
    out += line;
  }
  return out;
}

// This stream accepts every send and reports end of stream at once, so the model renders whatever
// it is fed without a live console behind it.
class NoStream : public tui::TtyStream {
 public:
  errs::Error Send(const tui::ap::TtyClientMessage&) override { return {}; }
  errs::Result<tui::ap::TtyServerMessage> Recv() override { return tui::EndOfStream(); }
  errs::Error CloseSend() override { return {}; }
};

int frame() {
  tui::Model m = tui::NewModel(callctx::Context(), std::make_shared<NoStream>(), "lab-01/tty0");
  // The model is 202 x 64 while its terminal is 200 x 60, the same window size flood gives connect
  // in tmux.
  m.Width = 202;
  m.Height = 64;
  m.VT->resize(200, 60);
  m.NegotiatedCols = 200;
  m.NegotiatedRows = 60;
  // 64 KiB is far more than 60 lines of about 120 bytes, so the timed frames show a full, scrolled
  // screen.
  m.Feed(floodText(64 * 1024));
  constexpr int kFrames = 2000;
  size_t bytes = 0;
  const auto start = Clock::now();
  // Adding up each frame's size keeps every View call's result in use and gives the mean bytes per
  // frame that is printed.
  for (int i = 0; i < kFrames; ++i) bytes += m.View().content.size();
  const double us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFrames;
  // The microseconds per frame are divided by 1000 to print milliseconds.
  std::printf("console frame 200x60 %36.3f ms  (%zu bytes)\n", us / 1000, bytes / kFrames);
  return 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int flood(const std::string& tavrik) {
  // 20 << 20 is 20 MiB; the marker follows it on a line of its own.
  const std::string text = floodText(20 << 20) + kEnd + "\r\n";
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/flood.txt";
  std::ofstream(file, std::ios::binary) << text;

  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"SHELL", "/bin/sh"}, {"LANG", "C.UTF-8"}, {"HOME", dir.path()}};
  // tmux itself: cat in a pane of the same size.
  double cat = 0;
  {
    // The shell sleeps 0.3 s before cat, and those 0.3 s are taken back out of the measured time
    // below.
    testkit::Tmux tmux({"sh", "-c", "sleep 0.3; cat " + file}, env, 200, 60);
    const auto start = Clock::now();
    if (!tmux.waitForText(kEnd, std::chrono::seconds(120))) return 1;
    cat = seconds(Clock::now() - start) - 0.3;
  }

  testkit::FakeCloud cloud;
  testkit::FakeStation station;
  testkit::relayStation(cloud, station, "st-1");
  cloud.onUnary<tavrik::v1::ListAppliancesRequest, tavrik::v1::ListAppliancesResponse>(
      "/tavrik.v1.AdminService/ListAppliances", [](const auto&, auto* resp, const auto&) {
        resp->add_controllers()->set_controller_id("st-1");
        resp->mutable_controllers(0)->set_name("lab-01");
        return grpc::Status::OK;
      });
  testkit::FakeTty tty(station, {.cols = 200, .rows = 60, .fixed = true, .echo = false});
  env["TAVRIK_CONFIG_DIR"] = dir.path() + "/config";
  env["SSL_CERT_FILE"] = cloud.caFile();
  env["TAVRIK_API_KEY"] = "bench-key";
  env["TAVRIK_SERVER"] = cloud.address();
  testkit::Tmux tmux({tavrik, "connect", "--station", "lab-01", "console.tty0"}, env, 202, 64);
  // The clock starts only after connect prints Connected, so setting up the connection is not
  // timed.
  if (!tmux.waitForText("Connected", std::chrono::seconds(20))) return 1;
  const auto start = Clock::now();
  constexpr size_t kChunk = 32 * 1024;
  // Output goes in 32 KiB pieces; substr clamps the last one to the bytes left.
  for (size_t at = 0; at < text.size(); at += kChunk) tty.output(text.substr(at, kChunk));
  if (!tmux.waitForText(kEnd, std::chrono::seconds(120))) return 1;
  const double console = seconds(Clock::now() - start);
  // The result counts only if connect exits with status 0 after these keys.
  tmux.keys({"C-a", "x"});
  std::printf("connect: 20 MiB flood at 200x60 %26.3f s  x%.2f of tmux cat (%.3f s)\n", console,
              console / cat, cat);
  return tmux.waitExit() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "frame") return frame();
  if (what == "flood" && argc > 2) return flood(argv[2]);
  // Any other arguments print the usage and exit with status 2.
  std::fprintf(stderr, "usage: %s frame | flood <tavrik>\n", argv[0]);
  return 2;
}
