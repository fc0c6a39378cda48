#include "cli/cmd/tavrik/uart/uart_tunnel.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "cli/cmd/tavrik/tunnel/forward.h"
#include "cli/cmd/tavrik/uart/uart_errors.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/connserve/connserve.h"
#include "cli/internal/streamkeep/streamkeep.h"
#include "common/pkg/netport/netport.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/uart.grpc.pb.h"

namespace tavrik {

namespace {

namespace ap = tavrik::appliance::v1;

// How long a Station has to answer the open frame with its settings and
// lines, and to end the stream once the client has gone.
constexpr std::chrono::seconds kOpenWait{10};
constexpr std::chrono::seconds kStreamDrain{2};
// A client's break lasts this long, whatever its BREAK-OFF says.
constexpr uint32_t kBreakMs = 250;
// The most bytes one data frame carries.
constexpr size_t kDataFrame = 4096;
// The most data kept for the client while the stream opens (a boot banner
// fits many times over); what a Station sends beyond it is dropped.
constexpr size_t kEarlyLimit = 1 << 20;
// A Station's answer to a frame of a kind it does not handle.
constexpr std::string_view kUnknownFrame = "uart: stream: unknown message";

// What every client of one tunnel shares. Client tasks hold it jointly, so
// one that outlives the command still finds it.
struct UartTunnelSetup {
  std::shared_ptr<grpc::Channel> conn;
  std::optional<ap::PeripheralHandle> handle;
  stationTarget station;
  std::string name;  // --peripheral as given
  bool raw = false;
  ap::UartConfig config;     // only the settings the flags gave
  ap::UartModemLines lines;  // only the lines the flags gave
  std::shared_ptr<ClosableClock> clock;
  std::shared_ptr<ConnectionReports> reports;
  bool debug = false;
  // Set while a client is served.
  std::atomic<bool> busy{false};

  void debugf(const std::string& line) const {
    if (debug) reports->line("tavrik: uart tunnel: " + textfmt::terminalSafe(line));
  }
};

// What a backend returns once the stream takes no more frames; the
// receiving side learns why.
const errs::Error& errStreamGone() {
  static const errs::Error err = errs::New("the UART stream is closed");
  return err;
}

// One Stream call. Sends go through one lock (the session's read loop and
// the keep-alive share it); one thread receives. Cancelled and finished
// when it goes.
class UartStream {
 public:
  UartStream(const std::shared_ptr<grpc::Channel>& conn, const callctx::Context& ctx)
      : stub_(ap::UartService::NewStub(conn)), reg_(ctx.applyTo(call_)) {
    stream_ = stub_->Stream(&call_);
  }
  ~UartStream() {
    if (finished_) return;
    // gRPC wants every call finished: end it, take what is left, finish.
    call_.TryCancel();
    ap::UartStreamServerMessage m;
    while (stream_->Read(&m)) {
    }
    (void)stream_->Finish();
  }
  UartStream(const UartStream&) = delete;
  UartStream& operator=(const UartStream&) = delete;

  bool send(const ap::UartStreamClientMessage& m) {
    std::lock_guard<std::mutex> lock(sendMu_);
    if (sendClosed_) return false;
    if (stream_->Write(m)) return true;
    sendClosed_ = true;
    return false;
  }
  // Ends this side's sending.
  void closeSend() {
    std::lock_guard<std::mutex> lock(sendMu_);
    if (sendClosed_) return;
    sendClosed_ = true;
    (void)stream_->WritesDone();
  }
  // The next frame: true, or false at the end of the stream; the call's
  // status error when it failed.
  errs::Result<bool> recv(ap::UartStreamServerMessage* m) {
    if (finished_) return false;
    if (stream_->Read(m)) return true;
    finished_ = true;
    if (errs::Error err = callctx::statusError(stream_->Finish())) return err;
    return false;
  }

 private:
  std::unique_ptr<ap::UartService::Stub> stub_;
  grpc::ClientContext call_;
  callctx::Registration reg_;
  std::unique_ptr<
      grpc::ClientReaderWriter<ap::UartStreamClientMessage, ap::UartStreamServerMessage>>
      stream_;
  std::mutex sendMu_;
  bool sendClosed_ = false;
  bool finished_ = false;
};

// The serial port of an RFC 2217 session as frames of a UART stream.
class UartStreamBackend final : public rfc2217::Backend {
 public:
  explicit UartStreamBackend(UartStream& stream) : stream_(stream) {}

  errs::Error Write(std::string_view data) override {
    ap::UartStreamClientMessage m;
    for (size_t at = 0; at < data.size(); at += kDataFrame) {
      m.set_data(std::string(data.substr(at, kDataFrame)));
      if (errs::Error err = send(m)) return err;
    }
    return {};
  }
  errs::Error SetBaud(uint32_t baud) override {
    ap::UartStreamClientMessage m;
    m.mutable_set_config()->set_baud_rate(baud);
    return send(m);
  }
  errs::Error SetDataSize(uint8_t bits) override {
    ap::UartStreamClientMessage m;
    m.mutable_set_config()->set_data_bits(bits);
    return send(m);
  }
  // RFC 2217 numbers odd 2 and even 3; the Station the other way round.
  errs::Error SetParity(rfc2217::Parity parity) override {
    ap::UartParity p;
    switch (parity) {
      case rfc2217::Parity::None:
        p = ap::UART_PARITY_NONE;
        break;
      case rfc2217::Parity::Odd:
        p = ap::UART_PARITY_ODD;
        break;
      case rfc2217::Parity::Even:
        p = ap::UART_PARITY_EVEN;
        break;
      default:
        return rfc2217::ErrNotSupported();  // mark and space
    }
    ap::UartStreamClientMessage m;
    m.mutable_set_config()->set_parity(p);
    return send(m);
  }
  // RFC 2217 numbers two 2 and one and a half 3; the Station the other way round.
  errs::Error SetStop(rfc2217::StopSize stop) override {
    ap::UartStopBits s;
    switch (stop) {
      case rfc2217::StopSize::One:
        s = ap::UART_STOP_BITS_ONE;
        break;
      case rfc2217::StopSize::Two:
        s = ap::UART_STOP_BITS_TWO;
        break;
      case rfc2217::StopSize::OneAndAHalf:
        s = ap::UART_STOP_BITS_ONE_POINT_FIVE;
        break;
      default:
        return rfc2217::ErrNotSupported();
    }
    ap::UartStreamClientMessage m;
    m.mutable_set_config()->set_stop_bits(s);
    return send(m);
  }
  // The Station sets flow control in its peripheral configuration.
  errs::Error SetFlow(rfc2217::Flow) override { return rfc2217::ErrNotSupported(); }
  errs::Error SetDTR(bool on) override {
    ap::UartStreamClientMessage m;
    m.mutable_set_lines()->mutable_lines()->set_dtr(on);
    return send(m);
  }
  errs::Error SetRTS(bool on) override {
    ap::UartStreamClientMessage m;
    m.mutable_set_lines()->mutable_lines()->set_rts(on);
    return send(m);
  }
  // The Station times the break, so the network's delays do not stretch it.
  errs::Error Break() override {
    ap::UartStreamClientMessage m;
    m.set_break_ms(kBreakMs);
    return send(m);
  }
  errs::Error PurgeRx() override {
    ap::UartStreamClientMessage m;
    m.set_purge_rx(true);
    return send(m);
  }
  errs::Error keepalive() {
    ap::UartStreamClientMessage m;
    m.mutable_keepalive();
    return send(m);
  }

 private:
  errs::Error send(const ap::UartStreamClientMessage& m) {
    return stream_.send(m) ? errs::Error() : errStreamGone();
  }
  UartStream& stream_;
};

// The Station's frames to the session once it is open: first the data
// that came while it opened, then each frame as it comes. Ends without a
// failure when the client takes no more.
errs::Error pumpUartStream(UartStream& stream, rfc2217::Session& session,
                           const UartTunnelSetup& setup, const std::string& early) {
  if (!early.empty() && session.WriteData(early)) return {};
  ap::UartStreamServerMessage m;
  for (;;) {
    auto got = stream.recv(&m);
    if (!got) return got.error();
    if (!*got) return {};
    switch (m.msg_case()) {
      case ap::UartStreamServerMessage::kData:
        if (session.WriteData(m.data())) return {};
        break;
      case ap::UartStreamServerMessage::kConfig: {
        setup.debugf("config now " + std::to_string(m.config().baud_rate()) + " baud");
        const rfc2217::State now = rfc2217State(m.config());
        session.UpdateState([&](rfc2217::State& s) {
          const bool dtr = s.DTR;
          const bool rts = s.RTS;
          s = now;
          s.DTR = dtr;
          s.RTS = rts;
        });
        break;
      }
      case ap::UartStreamServerMessage::kModem: {
        const ap::UartModemLines& l = m.modem();
        auto word = [](bool b) { return b ? "true" : "false"; };
        setup.debugf(std::string("modem lines dtr=") + word(l.dtr()) + " rts=" + word(l.rts()) +
                     " cts=" + word(l.cts()) + " dsr=" + word(l.dsr()) + " ri=" + word(l.ri()) +
                     " dcd=" + word(l.dcd()));
        session.UpdateState([&](rfc2217::State& s) {
          s.DTR = l.dtr();
          s.RTS = l.rts();
        });
        if (session.NotifyModem(l.cts(), l.dsr(), l.ri(), l.dcd())) return {};
        break;
      }
      case ap::UartStreamServerMessage::kError:
        if (m.error().message() == kUnknownFrame) break;
        setup.reports->line("tavrik: Station refused a request on " +
                            textfmt::terminalSafe(setup.name) + ": " +
                            textfmt::terminalSafe(m.error().message()));
        break;
      default:
        break;
    }
  }
}

// Whether the stream ended as streams do: at its end, or cancelled here.
bool normalStreamEnd(const errs::Error& err) {
  if (!err || errs::Is(err, errs::Canceled())) return true;
  auto st = errs::FindStatus(err);
  return st && st->code == static_cast<int>(grpc::StatusCode::CANCELLED);
}

// Serves one client over a Stream of its own, from the open frame until the
// client goes, its connection fails or serverCtx ends.
errs::Error serveUartClient(const callctx::Context& serverCtx,
                            const std::shared_ptr<connserve::TcpConn>& conn,
                            const UartTunnelSetup& setup) {
  auto [streamCtx, cancelStream] = serverCtx.withCancel();
  UartStream stream(setup.conn, streamCtx);
  ap::UartStreamClientMessage open;
  if (setup.handle) *open.mutable_open()->mutable_handle() = *setup.handle;
  *open.mutable_open()->mutable_config() = setup.config;
  *open.mutable_open()->mutable_lines() = setup.lines;
  // A failed send shows in the receive, with the call's status.
  (void)stream.send(open);

  // The opening: settings and lines, in either order, within kOpenWait;
  // data that comes meanwhile is kept for the client.
  std::atomic<bool> timedOut{false};
  auto [timerCtx, stopTimer] = streamCtx.withCancel();
  std::thread timer([&, timerCtx = timerCtx, cancel = cancelStream] {
    if (setup.clock->sleep(kOpenWait, timerCtx)) return;
    timedOut = true;
    cancel();
  });
  std::optional<ap::UartConfig> config;
  std::optional<ap::UartModemLines> modem;
  std::string early;
  errs::Error openErr;
  ap::UartStreamServerMessage m;
  while (!openErr && (!config || !modem)) {
    auto got = stream.recv(&m);
    if (!got || !*got) {
      if (timedOut) {
        openErr = errUartNoAnswer();
      } else if (!got) {
        openErr = got.error();
      } else {
        openErr = errs::New("the Station ended the stream before answering its open frame");
      }
      break;
    }
    switch (m.msg_case()) {
      case ap::UartStreamServerMessage::kData:
        early.append(m.data(), 0, kEarlyLimit - std::min(kEarlyLimit, early.size()));
        break;
      case ap::UartStreamServerMessage::kConfig:
        config = m.config();
        break;
      case ap::UartStreamServerMessage::kModem:
        modem = m.modem();
        break;
      case ap::UartStreamServerMessage::kError:
        openErr = uartStreamStatus(m.error());
        break;
      default:
        break;
    }
  }
  stopTimer();
  timer.join();
  if (openErr) {
    cancelStream();
    return openErr;
  }

  rfc2217::State start = rfc2217State(*config);
  start.DTR = modem->dtr();
  start.RTS = modem->rts();
  UartStreamBackend backend(stream);
  std::unique_ptr<rfc2217::Session> session = rfc2217::NewSession(conn, backend, setup.raw, start);

  auto [keepCtx, stopKeep] = serverCtx.withCancel();
  std::thread keepAlive([&, keepCtx = keepCtx] {
    streamkeep::Every(
        keepCtx, streamkeep::kInterval, [&] { return backend.keepalive(); }, *setup.clock);
  });
  auto [pumpEnded, pumpDone] = callctx::Context().withCancel();
  errs::Error pumpErr;
  std::thread pump([&, done = pumpDone] {
    pumpErr = pumpUartStream(stream, *session, setup, early);
    // Without the stream the client has nothing more to talk to.
    conn->shutdown();
    done();
  });

  errs::Error sessionErr = session->Run(serverCtx);

  stopKeep();
  keepAlive.join();
  stream.closeSend();
  // The Station ends the stream once it sees the half-close; it gets
  // kStreamDrain to do so.
  (void)setup.clock->sleep(kStreamDrain, pumpEnded);
  if (!pumpEnded.done()) {
    // Also a write to a client that reads no more must end.
    cancelStream();
    conn->shutdown();
  }
  pump.join();
  cancelStream();

  if (sessionErr && !errs::Is(sessionErr, errStreamGone())) return sessionErr;
  if (normalStreamEnd(pumpErr)) return {};
  return pumpErr;
}

// Serves clients one at a time until ctx ends or a client's failure holds
// for every client (a refused credential).
errs::Error serveUartTunnel(const callctx::Context& ctx,
                            std::unique_ptr<connserve::TcpListener> listener,
                            const std::shared_ptr<UartTunnelSetup>& setup, Clock& clock) {
  // Another client is closed at once; the one being served is not disturbed.
  connserve::Admit admit = [setup](connserve::TcpConn& conn) {
    bool idle = false;
    if (!setup->busy.compare_exchange_strong(idle, true)) {
      setup->debugf("refused " + conn.remoteAddress() + ": a client is connected");
      return connserve::Admission{false, {}};
    }
    return connserve::Admission{true, [setup] { setup->busy = false; }};
  };
  auto serve = [setup](const callctx::Context& ctx,
                       const std::shared_ptr<connserve::TcpConn>& conn) {
    const std::string peer = conn->remoteAddress();
    setup->debugf("client " + peer + " connected");
    errs::Error err = serveUartClient(ctx, conn, *setup);
    setup->debugf("client " + peer + " disconnected");
    if (!err || ctx.done()) return errs::Error();
    errs::Error shown = errs::Is(err, errUartNoAnswer())
                            ? err
                            : uartRPCError("Stream", err, setup->station, "open the UART");
    if (auto st = errs::FindStatus(err);
        st && (st->code == static_cast<int>(grpc::StatusCode::PERMISSION_DENIED) ||
               st->code == static_cast<int>(grpc::StatusCode::UNAUTHENTICATED))) {
      return shown;
    }
    setup->reports->line("tavrik: " + textfmt::terminalSafe(shown.text()));
    return errs::Error();
  };
  return connserve::serveConnections(ctx, std::move(listener), admit, serve, clock);
}

}  // namespace

rfc2217::State rfc2217State(const ap::UartConfig& config) {
  rfc2217::State s;
  s.Baud = config.baud_rate();
  s.DataSize = static_cast<uint8_t>(config.data_bits());
  switch (config.parity()) {
    case ap::UART_PARITY_EVEN:
      s.Parity = rfc2217::Parity::Even;
      break;
    case ap::UART_PARITY_ODD:
      s.Parity = rfc2217::Parity::Odd;
      break;
    default:
      s.Parity = rfc2217::Parity::None;
  }
  switch (config.stop_bits()) {
    case ap::UART_STOP_BITS_ONE_POINT_FIVE:
      s.Stop = rfc2217::StopSize::OneAndAHalf;
      break;
    case ap::UART_STOP_BITS_TWO:
      s.Stop = rfc2217::StopSize::Two;
      break;
    default:
      s.Stop = rfc2217::StopSize::One;
  }
  switch (config.flow_control()) {
    case ap::UART_FLOW_CONTROL_HARDWARE:
      s.Flow = rfc2217::Flow::Hardware;
      break;
    case ap::UART_FLOW_CONTROL_SOFTWARE:
      s.Flow = rfc2217::Flow::XonXoff;
      break;
    default:
      s.Flow = rfc2217::Flow::None;
  }
  return s;
}

errs::Error uartStreamStatus(const ap::Status& status) {
  grpc::StatusCode code = grpc::StatusCode::INTERNAL;
  switch (status.code()) {
    case ap::ERROR_CODE_PERIPHERAL_BUSY:
      code = grpc::StatusCode::ABORTED;
      break;
    case ap::ERROR_CODE_INVALID_CONFIG:
      code = grpc::StatusCode::INVALID_ARGUMENT;
      break;
    case ap::ERROR_CODE_INTERFACE_NOT_SUPPORTED:
      code = grpc::StatusCode::UNIMPLEMENTED;
      break;
    default:
      break;
  }
  std::string message = status.message();
  if (message.empty()) message = ap::ErrorCode_Name(status.code());
  return errs::FromStatus(static_cast<int>(code), message);
}

errs::Error runUartTunnel(const UartTunnelOptions& o, Env& env) {
  auto port = netport::parsePort(o.args[0]);
  if (!port) return errs::Wrap("invalid local port: ", port.error());
  auto config = uartcfg::buildUartConfig(o.config);
  if (!config) return config.error();
  auto dtr = uartcfg::lineFlag("dtr", o.dtr, o.dtrGiven);
  if (!dtr) return dtr.error();
  auto rts = uartcfg::lineFlag("rts", o.rts, o.rtsGiven);
  if (!rts) return rts.error();
  auto at = resolvePeripheral(env, o.target);
  if (!at) return at.error();
  auto session = openPeripheralAt(env, *at);
  if (!session) return session.error();

  const std::string bindAt = connserve::joinHostPort(o.bind, *port);
  auto listener = connserve::TcpListener::listen(o.bind, *port);
  if (!listener) return errs::Wrap("listen on " + bindAt + ": ", listener.error());
  const std::string address = textfmt::terminalSafe((*listener)->address());
  const std::string name = textfmt::terminalSafe(at->location);
  if (!(*listener)->loopbackOnly()) {
    // The port asks for no sign-in: whoever reaches it drives the UART.
    env.err << "warning: " << address
            << " can be reached from other machines: anyone who connects to it can use the UART "
            << name;
    if (!at->station.Label().empty()) {
      env.err << " of the station " << textfmt::quote(at->station.Label());
    }
    env.err << " without signing in\n";
  }
  env.err << "Serving " << name << " on " << address << " as " << (o.raw ? "raw" : "RFC 2217")
          << " (Ctrl-C to stop)\n";
  env.err.flush();

  auto setup = std::make_shared<UartTunnelSetup>();
  setup->conn = session->Conn;
  setup->handle = session->Handle;
  setup->station = at->station;
  setup->name = at->location;
  setup->raw = o.raw;
  setup->config = config->config;
  if (*dtr) setup->lines.set_dtr(**dtr);
  if (*rts) setup->lines.set_rts(**rts);
  setup->clock = std::make_shared<ClosableClock>(env.clock);
  setup->reports = std::make_shared<ConnectionReports>(env.err);
  setup->debug = o.target.debug || debugFromEnvironment();

  errs::Error err = serveUartTunnel(session->Ctx, std::move(*listener), setup, env.clock);
  // Tasks still running from here on touch neither the clock nor the output.
  setup->clock->close();
  setup->reports->close();
  session->Close();
  return err;
}

}  // namespace tavrik
