// Container shells on a fake Station: the six calls of ShellService
// answering as a Station does. A shell opens (at once, or when the test
// says), its watchers get opened, history and output frames, typed input
// comes back as output as a terminal echoes it, and a line "exit" or
// "exit N" ends the shell with that status. Every call is recorded.
//
//   testkit::FakeStation station;
//   testkit::FakeShell shells(station, {.greeting = "$ "});
//   ... the client opens and watches a shell ...
//   ASSERT_TRUE(shells.waitForInput("make\r"));
//   shells.output("ok\r\n");
//   shells.exit(0);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrik/appliance/v1/shell.pb.h"
#include "testing/grpcscript.h"

namespace testkit {

class FakeShell {
 public:
  static constexpr const char* kOpenSession = "/tavrik.appliance.v1.ShellService/OpenSession";
  static constexpr const char* kListSessions = "/tavrik.appliance.v1.ShellService/ListSessions";
  static constexpr const char* kWatchSession = "/tavrik.appliance.v1.ShellService/WatchSession";
  static constexpr const char* kSendInput = "/tavrik.appliance.v1.ShellService/SendInput";
  static constexpr const char* kResize = "/tavrik.appliance.v1.ShellService/Resize";
  static constexpr const char* kCloseSession = "/tavrik.appliance.v1.ShellService/CloseSession";

  struct Script {
    // A shell opens as soon as OpenSession returns; otherwise its watchers
    // get `pulls` pulling frames and wait for open().
    bool opened = true;
    int pulls = 0;
    // The size opened frames name (none when either is 0).
    int cols = 80;
    int rows = 24;
    // A history frame after each opened frame, when history or historySize is set.
    std::string history;
    std::optional<std::pair<int, int>> historySize;
    // Output once the shell opened, to the watchers it has then.
    std::string greeting;
    // Typed input comes back as output, CR and LF as CR LF, as a terminal echoes.
    bool echo = true;
    // A Resize is answered with a resize frame of that size to every watcher.
    bool followResize = true;
    // Who opens shells (opened_by_user_id).
    std::string user = "u-1";
    // How long each SendInput takes, as a network round trip does.
    std::chrono::microseconds inputDelay{0};
    // Each Resize, once recorded, waits for releaseResizes() before it answers.
    bool holdResizes = false;
  };

  // One SendInput as received.
  struct Input {
    std::string id;
    std::string data;
    bool afterOpened = false;  // the shell had opened when it came
  };

  explicit FakeShell(ScriptedGrpcServer& station, Script script);
  explicit FakeShell(ScriptedGrpcServer& station) : FakeShell(station, Script()) {}
  ~FakeShell();
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  // A shell that is open already, listed with summary (its handle's id is
  // kept, or "sh-<n>" given when empty); its id.
  std::string add(tavrik::appliance::v1::ShellSessionSummary summary);
  // Opens the shells still starting.
  void open();
  // Frames to every watcher of every shell.
  void send(const tavrik::appliance::v1::ShellServerMessage& frame);
  void output(std::string data);
  // Every shell's program exits with code: closed frames, and the shells go.
  void exit(int code);
  // Ends every watch stream with status, without a closed frame; the shells stay.
  void endWatches(grpc::Status status = grpc::Status::OK);
  // Calls to method fail with status from now on (OK restores).
  void fail(const std::string& method, grpc::Status status);
  // Lets the held Resize calls answer, and every later one at once.
  void releaseResizes();

  // What the client sent, in order.
  std::vector<tavrik::appliance::v1::OpenShellSessionRequest> opens() const;
  std::vector<Input> inputs() const;
  // The bytes of every SendInput, in order.
  std::string input() const;
  std::vector<tavrik::appliance::v1::ResizeShellSessionRequest> resizes() const;
  std::vector<std::string> closed() const;  // ids of the CloseSession requests
  // Watch streams open now, and ever opened.
  int watching() const;
  int watches() const;

  // Waits until pred holds for the inputs received; false on time-out.
  bool waitFor(const std::function<bool(const std::vector<Input>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool waitForInput(const std::string& part,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until exactly n watch streams are open.
  bool waitWatching(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until n Resize calls have come in.
  bool waitResizes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testkit
