// The server side of RFC 2217 (Telnet COM-PORT-OPTION) for one TCP client:
// Telnet option negotiation, serial data split from Telnet commands, the
// client's line settings answered through a Backend, and modem-input
// changes reported back. With raw set the same session serves a plain
// byte stream with no Telnet framing. The serial port itself is the
// Backend's business; nothing here knows of Stations.
//
//   rfc2217::Session s(conn, backend, /*raw=*/false, start);
//   std::thread serial([&] { ... s.WriteData(bytes); s.NotifyModem(...); });
//   errs::Error err = s.Run(ctx);  // until the client leaves or ctx ends
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/connserve/tcp.h"
#include "common/pkg/errs/errs.h"

namespace rfc2217 {

// The codes RFC 2217 gives these settings.
enum class Parity : uint8_t { None = 1, Odd = 2, Even = 3, Mark = 4, Space = 5 };
enum class StopSize : uint8_t { One = 1, Two = 2, OneAndAHalf = 3 };
enum class Flow : uint8_t { None = 1, XonXoff = 2, Hardware = 3 };

// The line state a session reports to its client.
struct State {
  uint32_t Baud = 0;
  uint8_t DataSize = 0;
  rfc2217::Parity Parity{};
  StopSize Stop{};
  rfc2217::Flow Flow{};
  bool DTR = false;
  bool RTS = false;
};

// The modem inputs.
struct Modem {
  bool CTS = false;
  bool DSR = false;
  bool RI = false;
  bool DCD = false;
  // The NOTIFY-MODEMSTATE state bits: CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80.
  uint8_t bits() const;
};

// What a backend returns for a setting it cannot apply: the session then
// answers with the value unchanged and goes on. Any other error ends it.
const errs::Error& ErrNotSupported();

// The serial port behind a session. Each call comes from the session's
// read loop, one at a time.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual errs::Error Break() = 0;
  virtual errs::Error PurgeRx() = 0;
  virtual errs::Error SetBaud(uint32_t baud) = 0;
  virtual errs::Error SetDTR(bool on) = 0;
  virtual errs::Error SetDataSize(uint8_t bits) = 0;
  virtual errs::Error SetFlow(Flow flow) = 0;
  virtual errs::Error SetParity(Parity parity) = 0;
  virtual errs::Error SetRTS(bool on) = 0;
  virtual errs::Error SetStop(StopSize stop) = 0;
  virtual errs::Error Write(std::string_view data) = 0;
};

// The product word a SIGNATURE request is answered with.
inline constexpr std::string_view kSignature = "tavrik";

// One client's session: made for one connection, run once. Run's read
// loop, the task that carries serial data to the client (WriteData,
// NotifyModem, UpdateState) and the context's watcher may act at once:
// one lock guards the negotiated and line state, never held during a
// backend call or a network write; another serialises every write to the
// client, so replies, data and notifications never interleave.
class Session {
 public:
  Session(std::shared_ptr<connserve::TcpConn> conn, Backend& backend, bool raw, State start);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the client until it leaves, the connection fails, the backend
  // fails or ctx ends (which closes the connection). None for a normal end
  // (the client's end of data or reset, the connection shut down here);
  // ctx's error once it has ended; else the failure.
  [[nodiscard]] errs::Error Run(const callctx::Context& ctx);

  // Serial bytes to the client: unchanged in raw mode, each 0xFF doubled
  // otherwise. A Telnet client gets the session's option offers first,
  // also when this comes before Run has sent them.
  [[nodiscard]] errs::Error WriteData(std::string_view data);
  // Records the modem inputs and sends NOTIFY-MODEMSTATE (state bits and
  // change bits) when COM-PORT-OPTION is enabled on this side and the
  // client's mask shares a bit with it. Nothing in raw mode.
  [[nodiscard]] errs::Error NotifyModem(bool cts, bool dsr, bool ri, bool dcd);
  // Applies change to the line state (the port reported new settings).
  void UpdateState(const std::function<void(State&)>& change);

  State state() const;

 private:
  class Reader;

  errs::Error runRaw();
  errs::Error runTelnet();
  // The offers, once, ahead of anything else written to a Telnet client.
  errs::Error offerLocked();
  errs::Error write(std::string_view bytes);
  errs::Error flushPending();
  errs::Error negotiate(uint8_t verb, uint8_t option);
  errs::Error subnegotiate(std::string_view body);
  // The SET-CONTROL answer into reply; left empty for a value that gets none.
  errs::Error setControl(uint8_t value, std::string* reply);
  errs::Error sendModemState(uint8_t bits);

  const std::shared_ptr<connserve::TcpConn> conn_;
  Backend& backend_;
  const bool raw_;

  std::mutex writeMu_;
  bool offered_ = false;  // under writeMu_

  mutable std::mutex stateMu_;
  State state_;
  Modem modem_;
  uint8_t modemMask_ = 0xFF;
  bool breaking_ = false;
  bool announced_ = false;
  std::bitset<256> us_;    // options enabled on this side
  std::bitset<256> them_;  // options the client enabled
  // Refusals sent, kept apart by direction: a DONT for the client's WILL,
  // a WONT for its DO.
  std::bitset<256> refusedWill_;
  std::bitset<256> refusedDo_;

  // Client data collected between commands (read loop only).
  std::string pending_;
};

// A session for one client's connection; the backend outlives it.
std::unique_ptr<Session> NewSession(std::shared_ptr<connserve::TcpConn> conn, Backend& backend,
                                    bool raw, State start);

}  // namespace rfc2217
