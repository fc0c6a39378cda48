// SPI buses, software peripherals and the unary calls of UARTs on a
// FakeStation, each answering as a Station does for the location its
// session was opened at. A test describes the device and reads back what
// the calls left; any call can be made to fail with a status, or held
// until the client gives up. Requests are read back from the station's
// recorded calls (callText).
//
//   testkit::FakeStation station;
//   testkit::FakeUart uart(station);
//   uart.add("console.uart0", {.rx = "login: "});
//   ... the client opens "console.uart0" and calls UartService.Recv ...
//   EXPECT_EQ(uart.port("console.uart0").rx, "");
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrik/appliance/v1/uart.pb.h"
#include "testing/fakestation.h"

namespace testkit {

namespace ap = tavrik::appliance::v1;

// The call (a full method name) waits unanswered until the client cancels
// it, then ends CANCELLED; arrived runs, on the call's thread, once it has
// come (a test interrupts the client there). Replaces the call's script.
void holdCall(FakeStation& station, const std::string& method, std::function<void()> arrived);

// SPI buses, each with a device of 256 one-byte registers. In a Transfer
// the first byte sent picks a register: the byte clocked back with it is
// kSpiStatus, and each later byte clocked back reads the next register
// (wrapping at 255), so an n-byte Transfer answers n bytes. A Write stores
// its bytes after the first from that register on and answers the count.
class FakeSpi {
 public:
  static constexpr char kSpiStatus = '\x5a';

  explicit FakeSpi(FakeStation& station);
  ~FakeSpi();

  // registers: the device's registers from 0 on; the rest hold 0.
  void add(const std::string& location, const std::string& registers);
  // The 256 registers as the calls left them.
  std::string registers(const std::string& location) const;
  // Write answers at most n bytes written from now on (a short write).
  void limitWrites(uint32_t n);
  // The call of that name ("Transfer", "Write") fails with status from now
  // on (OK restores).
  void fail(const std::string& call, grpc::Status status);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A software peripheral's scripts as a test sets them.
struct SoftwareScripts {
  std::string output;  // what the read script prints
  int32_t readExit = 0;
  int32_t writeExit = 0;
  // How many bytes the write script takes; all of them when unset.
  std::optional<uint32_t> writeTakes;
};

class FakeSoftware {
 public:
  explicit FakeSoftware(FakeStation& station);
  ~FakeSoftware();

  void add(const std::string& location, SoftwareScripts scripts);
  // Every payload the write script was given, joined in call order.
  std::string written(const std::string& location) const;
  void fail(const std::string& call, grpc::Status status);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A UART port as a test sets it up, and as the calls leave it.
struct UartPort {
  ap::UartConfig config;     // the settings in force
  ap::UartModemLines lines;  // all six lines
  std::string rx;            // bytes arrived and not yet read by Recv
  // Exec's reply to a command; none when unset. The reply matches when the
  // request's pattern (RE2) finds a match in it.
  std::function<std::string(const std::string& command)> reply;
  // What Stream's data frames transmitted, in order.
  std::string tx;
  // The transmit line wired to the receive line: what a Stream transmits
  // comes back to it as received data.
  bool loopback = false;
};

// How a Stream answers its open frame.
struct UartStreamScript {
  // Data frames sent before the answers (a boot banner).
  std::vector<std::string> early;
  // The answers come after this long, config then modem or modem first;
  // never without answer (a Station too old to stream a UART).
  std::chrono::milliseconds answerAfter{0};
  bool modemFirst = false;
  bool answer = true;
  // An error frame instead of the answers; the call then ends.
  std::optional<ap::Status> refuse;
};

// UARTs: GetConfig, SetConfig (the non-zero settings replace the ones in
// force), Send, Recv (takes up to max_bytes of rx; none arrived is an
// empty answer), Exec, GetModemLines, SetModemLines (the lines, then each
// step; refused as a Station does beyond 64 steps or 30 s of holds),
// SendBreak, and the bidirectional Stream: its open frame applies the
// settings and lines it holds and is answered with config and modem
// frames, as the script says; then data frames go to tx, set_config and
// set_lines are applied and answered with the new config or modem frame,
// purge_rx empties rx, and a frame of no known kind is answered with the
// error frame "uart: stream: unknown message". A port is held by one
// Stream at a time; another is refused with ERROR_CODE_PERIPHERAL_BUSY.
class FakeUart {
 public:
  static constexpr const char* kStream = "/tavrik.appliance.v1.UartService/Stream";

  explicit FakeUart(FakeStation& station);
  ~FakeUart();

  void add(const std::string& location, UartPort port);
  UartPort port(const std::string& location) const;
  // Send answers at most n bytes written from now on.
  void limitWrites(uint32_t n);
  void fail(const std::string& call, grpc::Status status);

  // How the next Streams answer their open frame.
  void scriptStream(UartStreamScript script);
  // Sends a frame on every Stream that has been answered; false when none has.
  bool streamSend(const ap::UartStreamServerMessage& frame);
  // Waits until a Stream has been answered; false on time-out.
  bool waitForStream(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until no Stream holds the port (a Stream ends on the Station a
  // little after its client has gone); false on time-out.
  bool waitUntilFree(const std::string& location,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The client frames a recorded Stream call read, in order.
  static std::vector<ap::UartStreamClientMessage> frames(const RecordedCall& call);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testkit
