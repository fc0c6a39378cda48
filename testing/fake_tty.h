// A console TTY on a fake Station: OpenSession of TtyService answering as a
// Station's console does (opened, history, output, resize, echo of what is
// typed), with what the client sent recorded and frames pushed by the test.
//
//   testkit::FakeStation station;
//   testkit::FakeTty tty(station, {.greeting = "login: "});
//   ... the client opens a session ...
//   ASSERT_TRUE(tty.waitForInput("root\r"));
//   tty.output("Password: ");
//   tty.end();  // the Station closes the session
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrik/appliance/v1/tty.pb.h"
#include "testing/grpcscript.h"

namespace testkit {

class FakeTty {
 public:
  static constexpr const char* kOpenSession = "/tavrik.appliance.v1.TtyService/OpenSession";

  struct Script {
    // Answer the open frame with opened, negotiated at cols x rows (none
    // when either is 0).
    bool opened = true;
    int cols = 80;
    int rows = 24;
    bool fixed = false;
    // A history frame after opened, when history or historySize is set.
    std::string history;
    std::optional<std::pair<int, int>> historySize;
    // Output after opened and history.
    std::string greeting;
    // Typed input comes back as output, Enter as CR LF, as a TTY echoes.
    bool echo = true;
    // A resize frame is answered with the size the client asked for.
    bool followResize = true;
  };

  explicit FakeTty(ScriptedGrpcServer& station, Script script);
  explicit FakeTty(ScriptedGrpcServer& station) : FakeTty(station, Script()) {}
  ~FakeTty();
  FakeTty(const FakeTty&) = delete;
  FakeTty& operator=(const FakeTty&) = delete;

  // Sends a frame to the open session, or to the next one to open.
  void send(const tavrik::appliance::v1::TtyServerMessage& frame);
  void output(std::string data);
  // The Station ends the open session with status (OK: an ordinary end).
  void end(grpc::Status status = grpc::Status::OK);

  // Every frame the client sent, in order, over all sessions.
  std::vector<tavrik::appliance::v1::TtyClientMessage> frames() const;
  // The bytes of every input frame, in order.
  std::string input() const;
  // Sessions opened so far, and whether one is open now.
  int sessions() const;
  bool open() const;
  // Waits until pred holds for the frames received; false on time-out.
  bool waitFor(
      const std::function<bool(const std::vector<tavrik::appliance::v1::TtyClientMessage>&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool waitForInput(const std::string& part,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until no session is open; false on time-out.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testkit
