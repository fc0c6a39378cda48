/*
 * Fakes for serial peripherals (SPI buses, software peripherals and UARTs) served as gRPC handlers
 * on a FakeStation. Each fake owns a shared State built on SerialDevices: devices keyed by
 * location and scripted failures keyed by call name, all under one mutex that both the handlers
 * and the test's setters and getters take. onSerialDevice registers each unary call so that a
 * scripted failure answers first, then the request's handle is mapped to a location through the
 * station and the device there is handed to the call's body. UARTs also serve a bidirectional
 * Stream that holds its port by location and registers itself in an open set once answered, so
 * tests can push frames with streamSend and synchronise with waitForStream and waitUntilFree.
 */
#include "testing/fake_serial.h"

#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tavrik/appliance/v1/software.pb.h"
#include "tavrik/appliance/v1/spi.pb.h"

namespace testkit {

namespace {

// The devices of one kind by location, and the failures scripted by call.
template <class Device>
struct SerialDevices {
  // Guards byLocation and failures, plus the extra fields of derived states; unary handlers hold
  // it for their whole body.
  std::mutex mu;
  // Not owned; handlers dereference it on every call to turn a handle id into a location.
  const FakeStation* station = nullptr;
  std::string kind;  // "SPI bus", ... for the invalid-handle message
  std::map<std::string, Device> byLocation;
  // A scripted status stays in place and answers every call of that name until fail is called
  // again with an OK status.
  std::map<std::string, grpc::Status> failures;

  // An OK status clears the call's script; any other status replaces it.
  void fail(const std::string& call, grpc::Status st) {
    std::lock_guard<std::mutex> l(mu);
    if (st.ok()) {
      failures.erase(call);
    } else {
      failures[call] = std::move(st);
    }
  }
};

// Scripts one unary call of service with the session's device in hand.
template <class Req, class Resp, class Device, class Fn>
void onSerialDevice(FakeStation& station, const std::shared_ptr<SerialDevices<Device>>& st,
                    const std::string& service, const std::string& call, Fn fn) {
  // The full method path, e.g. "/tavrik.appliance.v1.SpiService/Transfer".
  station.onUnary<Req, Resp>("/tavrik.appliance.v1." + service + "/" + call,
                             [st, call, fn](const Req& req, Resp* resp, const CallInfo&) {
                               std::lock_guard<std::mutex> l(st->mu);
                               // A scripted failure wins before the handle is even resolved, so it
                               // answers for any handle.
                               if (auto f = st->failures.find(call); f != st->failures.end())
                                 return f->second;
                               // A handle whose location has no device of this kind gets
                               // INVALID_ARGUMENT naming kind.
                               auto it =
                                   st->byLocation.find(st->station->locationOf(req.handle().id()));
                               if (it == st->byLocation.end()) {
                                 return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                                     "ERROR_CODE_INVALID_HANDLE: no " + st->kind +
                                                         " is open on the handle");
                               }
                               return fn(it->second, req, resp);
                             });
}

template <class Device>
std::shared_ptr<SerialDevices<Device>> newSerialDevices(const FakeStation& station,
                                                        const char* kind) {
  auto st = std::make_shared<SerialDevices<Device>>();
  st->station = &station;
  st->kind = kind;
  return st;
}

}  // namespace

// Reads one request, calls arrived, then sleeps in one-hour steps until sleepFor reports false,
// and only then answers CANCELLED, so the call stays pending for as long as the client keeps it.
void holdCall(FakeStation& station, const std::string& method, std::function<void()> arrived) {
  station.on(method, [arrived = std::move(arrived)](RawStream& s) {
    std::string request;
    s.read(&request);
    if (arrived) arrived();
    while (s.sleepFor(std::chrono::hours(1))) {
    }
    return grpc::Status::CANCELLED;
  });
}

// ---- SPI

struct SpiDevice {
  // A 256-byte register file, zeroed; register addresses wrap at 0xff.
  std::string registers = std::string(256, '\0');
};

struct FakeSpi::State : SerialDevices<SpiDevice> {
  // When set, caps the bytes one Write accepts on every SPI device of this fake.
  std::optional<uint32_t> writeLimit;
};

FakeSpi::FakeSpi(FakeStation& station) : state_(std::make_shared<State>()) {
  state_->station = &station;
  state_->kind = "SPI bus";
  auto devices = std::static_pointer_cast<SerialDevices<SpiDevice>>(state_);
  onSerialDevice<ap::SpiTransferRequest, ap::SpiTransferResponse>(
      station, devices, "SpiService", "Transfer",
      [](SpiDevice& d, const ap::SpiTransferRequest& req, ap::SpiTransferResponse* resp) {
        // The first MOSI byte is the start register; the reply is kSpiStatus followed by one
        // register per further MOSI byte. E.g. mosi {0xff, x, x} gives kSpiStatus,
        // registers[0xff], registers[0x00]. Empty MOSI gives empty MISO and zero bytes.
        const std::string& mosi = req.mosi_data();
        std::string miso;
        if (!mosi.empty()) {
          miso += kSpiStatus;
          const auto reg = static_cast<unsigned char>(mosi[0]);
          for (size_t i = 1; i < mosi.size(); ++i) miso += d.registers[(reg + i - 1) & 0xff];
        }
        resp->set_miso_data(miso);
        resp->set_bytes_transferred(static_cast<uint32_t>(miso.size()));
        return grpc::Status::OK;
      });
  onSerialDevice<ap::SpiWriteRequest, ap::SpiWriteResponse>(
      station, devices, "SpiService", "Write",
      [st = state_.get()](SpiDevice& d, const ap::SpiWriteRequest& req,
                          ap::SpiWriteResponse* resp) {
        const std::string& data = req.data();
        uint32_t n = static_cast<uint32_t>(data.size());
        // The limit counts the address byte too: 5 bytes of data with a limit of 3 write 2
        // registers and report 3.
        if (st->writeLimit) n = std::min(n, *st->writeLimit);
        if (n > 0) {
          const auto reg = static_cast<unsigned char>(data[0]);
          // data[i] goes to register reg + i - 1, wrapping past 0xff back to 0.
          for (uint32_t i = 1; i < n; ++i) d.registers[(reg + i - 1) & 0xff] = data[i];
        }
        resp->set_bytes_written(n);
        return grpc::Status::OK;
      });
}

FakeSpi::~FakeSpi() = default;

void FakeSpi::add(const std::string& location, const std::string& registers) {
  std::lock_guard<std::mutex> l(state_->mu);
  SpiDevice d;
  // The file stays 256 bytes: longer input is cut at 256, shorter input leaves the rest zero.
  // Adding a location again replaces its device.
  d.registers.replace(0, std::min<size_t>(registers.size(), 256), registers.substr(0, 256));
  state_->byLocation[location] = std::move(d);
}

std::string FakeSpi::registers(const std::string& location) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->byLocation.find(location);
  // An unknown location gives an empty string, while a known device always gives 256 bytes.
  return it == state_->byLocation.end() ? "" : it->second.registers;
}

void FakeSpi::limitWrites(uint32_t n) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->writeLimit = n;
}

void FakeSpi::fail(const std::string& call, grpc::Status status) {
  state_->fail(call, std::move(status));
}

// ---- software peripherals

struct SoftwareDevice {
  SoftwareScripts scripts;
  // All bytes accepted by Write, appended in call order.
  std::string written;
};

struct FakeSoftware::State : SerialDevices<SoftwareDevice> {};

FakeSoftware::FakeSoftware(FakeStation& station) : state_(std::make_shared<State>()) {
  state_->station = &station;
  state_->kind = "software peripheral";
  auto devices = std::static_pointer_cast<SerialDevices<SoftwareDevice>>(state_);
  onSerialDevice<ap::SoftwareReadRequest, ap::SoftwareReadResponse>(
      station, devices, "SoftwareService", "Read",
      [](SoftwareDevice& d, const ap::SoftwareReadRequest&, ap::SoftwareReadResponse* resp) {
        // Every Read answers the same scripted output and exit code; nothing is consumed.
        resp->set_output(d.scripts.output);
        resp->set_exit_code(d.scripts.readExit);
        return grpc::Status::OK;
      });
  onSerialDevice<ap::SoftwareWriteRequest, ap::SoftwareWriteResponse>(
      station, devices, "SoftwareService", "Write",
      [](SoftwareDevice& d, const ap::SoftwareWriteRequest& req, ap::SoftwareWriteResponse* resp) {
        size_t n = req.data().size();
        // writeTakes caps each call; only the accepted prefix is appended and counted.
        if (d.scripts.writeTakes) n = std::min<size_t>(n, *d.scripts.writeTakes);
        d.written += req.data().substr(0, n);
        resp->set_bytes_written(static_cast<uint32_t>(n));
        resp->set_exit_code(d.scripts.writeExit);
        return grpc::Status::OK;
      });
}

FakeSoftware::~FakeSoftware() = default;

void FakeSoftware::add(const std::string& location, SoftwareScripts scripts) {
  std::lock_guard<std::mutex> l(state_->mu);
  // Adding a location again also resets what was written to it.
  state_->byLocation[location] = SoftwareDevice{std::move(scripts), ""};
}

std::string FakeSoftware::written(const std::string& location) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->byLocation.find(location);
  return it == state_->byLocation.end() ? "" : it->second.written;
}

void FakeSoftware::fail(const std::string& call, grpc::Status status) {
  state_->fail(call, std::move(status));
}

// ---- UARTs

namespace {

// A Station's limits on a line sequence.
constexpr int kMaxSteps = 64;
// Together with kMaxSteps, checked by SetModemLines against the sum of all steps' hold_ms.
constexpr uint64_t kMaxHoldMs = 30000;

// Only a line whose has-flag is set changes; the other keeps its current level.
void applyLines(ap::UartModemLines& now, bool hasDtr, bool dtr, bool hasRts, bool rts) {
  if (hasDtr) now.set_dtr(dtr);
  if (hasRts) now.set_rts(rts);
}

}  // namespace

struct FakeUart::State : SerialDevices<UartPort> {
  std::optional<uint32_t> writeLimit;
  UartStreamScript script;
  // A location is in here from a Stream's open until its call ends, so a second Stream on it is
  // refused as busy.
  std::set<std::string> held;  // locations a Stream holds
  // Streams answered and not yet ended, for streamSend.
  std::mutex streamMu;
  // Notified each time a stream joins open.
  std::condition_variable streamOpened;
  std::set<RawStream*> open;
};

namespace {

using UartStream = Stream<ap::UartStreamClientMessage, ap::UartStreamServerMessage>;

// A zero field means keep the current value, so {baud_rate: 115200} changes only the baud rate and
// no field can be set to 0 this way.
void applyConfig(ap::UartConfig& now, const ap::UartConfig& c) {
  if (c.baud_rate() != 0) now.set_baud_rate(c.baud_rate());
  if (c.data_bits() != 0) now.set_data_bits(c.data_bits());
  if (c.parity() != 0) now.set_parity(c.parity());
  if (c.stop_bits() != 0) now.set_stop_bits(c.stop_bits());
  if (c.flow_control() != 0) now.set_flow_control(c.flow_control());
}

// Errors travel in-band as a frame; callers then end the call with an OK status.
bool sendError(UartStream& s, ap::ErrorCode code, const std::string& message) {
  ap::UartStreamServerMessage m;
  m.mutable_error()->set_code(code);
  m.mutable_error()->set_message(message);
  return s.write(m);
}

// One Stream call, as a Station serves it.
grpc::Status serveUartStream(FakeUart::State& st, UartStream& s) {
  ap::UartStreamClientMessage first;
  // The open must be the first frame; a stream that ends before any frame is CANCELLED.
  if (!s.read(&first)) return grpc::Status::CANCELLED;
  if (!first.has_open()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "uart: stream: open first");
  }
  UartStreamScript script;
  std::string location;
  // The verdict is reached under mu and acted on after it is released, so no stream write happens
  // while mu is held.
  enum { kServe, kNoPort, kBusy } verdict = kServe;
  {
    std::lock_guard<std::mutex> l(st.mu);
    // A scripted Stream failure ends the whole call with that status before the handle is checked.
    if (auto f = st.failures.find("Stream"); f != st.failures.end()) return f->second;
    // Copied, so a later scriptStream does not change a stream already past this point.
    script = st.script;
    location = st.station->locationOf(first.open().handle().id());
    auto it = st.byLocation.find(location);
    if (it == st.byLocation.end()) {
      verdict = kNoPort;
    } else if (st.held.count(location) > 0) {
      verdict = kBusy;
    } else if (!script.refuse) {
      st.held.insert(location);
      applyConfig(it->second.config, first.open().config());
      const ap::UartModemLines& l = first.open().lines();
      applyLines(it->second.lines, l.has_dtr(), l.dtr(), l.has_rts(), l.rts());
    }
  }
  if (verdict == kNoPort) {
    sendError(s, ap::ERROR_CODE_INVALID_HANDLE, "ERROR_CODE_INVALID_HANDLE: no UART is open");
    return grpc::Status::OK;
  }
  if (verdict == kBusy) {
    sendError(s, ap::ERROR_CODE_PERIPHERAL_BUSY,
              "ERROR_CODE_PERIPHERAL_BUSY: another session holds the UART");
    return grpc::Status::OK;
  }
  // The scripted error frame is sent and the call ends OK.
  if (script.refuse) {
    ap::UartStreamServerMessage m;
    *m.mutable_error() = *script.refuse;
    s.write(m);
    return grpc::Status::OK;
  }
  // On every return below this point, removes the stream from open (if registered) and releases
  // the location; the two mutexes are taken one after the other, never together.
  struct Hold {
    FakeUart::State& st;
    const std::string& location;
    RawStream* stream = nullptr;
    ~Hold() {
      if (stream != nullptr) {
        std::lock_guard<std::mutex> l(st.streamMu);
        st.open.erase(stream);
      }
      std::lock_guard<std::mutex> l(st.mu);
      st.held.erase(location);
    }
  } hold{st, location};

  auto withPort = [&](const std::function<void(UartPort&)>& fn) {
    std::lock_guard<std::mutex> l(st.mu);
    fn(st.byLocation[location]);
  };
  auto sendConfig = [&] {
    ap::UartStreamServerMessage m;
    withPort([&](UartPort& p) { *m.mutable_config() = p.config; });
    return s.write(m);
  };
  auto sendModem = [&] {
    ap::UartStreamServerMessage m;
    withPort([&](UartPort& p) { *m.mutable_modem() = p.lines; });
    return s.write(m);
  };
  // Early data frames go out before any config or modem frame, even when the stream is never
  // answered.
  for (const std::string& data : script.early) {
    ap::UartStreamServerMessage m;
    m.set_data(data);
    s.write(m);
  }
  // Without an answer the stream stays silent, holding its port, until cancelled.
  if (!script.answer) {
    while (s.sleepFor(std::chrono::hours(1))) {
    }
    return grpc::Status::CANCELLED;
  }
  // A cancellation during the answer delay ends the call CANCELLED with nothing else sent.
  if (script.answerAfter.count() > 0 && !s.sleepFor(script.answerAfter)) {
    return grpc::Status::CANCELLED;
  }
  // The initial answer is two frames, config and modem lines, in the order modemFirst chooses.
  if (script.modemFirst) {
    sendModem();
    sendConfig();
  } else {
    sendConfig();
    sendModem();
  }
  {
    // Registered only after the initial frames, so streamSend and waitForStream see only answered
    // streams.
    std::lock_guard<std::mutex> l(st.streamMu);
    hold.stream = &s.raw();
    st.open.insert(hold.stream);
  }
  st.streamOpened.notify_all();

  ap::UartStreamClientMessage m;
  // Serves frames until the client half-closes or the read fails, then ends OK.
  while (s.read(&m)) {
    switch (m.msg_case()) {
      case ap::UartStreamClientMessage::kData: {
        bool loopback = false;
        withPort([&](UartPort& p) {
          // Client data is appended to tx and, on a loopback port, echoed back as a data frame.
          p.tx += m.data();
          loopback = p.loopback;
        });
        if (loopback) {
          ap::UartStreamServerMessage back;
          back.set_data(m.data());
          s.write(back);
        }
        break;
      }
      case ap::UartStreamClientMessage::kSetConfig:
        withPort([&](UartPort& p) { applyConfig(p.config, m.set_config()); });
        // Each config or lines change is answered with the port's full resulting state.
        sendConfig();
        break;
      case ap::UartStreamClientMessage::kSetLines: {
        const ap::UartModemLines& l = m.set_lines().lines();
        withPort(
            [&](UartPort& p) { applyLines(p.lines, l.has_dtr(), l.dtr(), l.has_rts(), l.rts()); });
        sendModem();
        break;
      }
      case ap::UartStreamClientMessage::kPurgeRx:
        // Drops everything waiting in rx.
        withPort([](UartPort& p) { p.rx.clear(); });
        break;
      // Breaks and keepalives are accepted with no reply.
      case ap::UartStreamClientMessage::kBreakMs:
      case ap::UartStreamClientMessage::kKeepalive:
        break;
      default:
        // An unknown frame gets an error frame but the stream carries on.
        sendError(s, ap::ERROR_CODE_UNSPECIFIED, "uart: stream: unknown message");
        break;
    }
  }
  return grpc::Status::OK;
}

}  // namespace

FakeUart::FakeUart(FakeStation& station) : state_(std::make_shared<State>()) {
  state_->station = &station;
  state_->kind = "UART";
  auto ports = std::static_pointer_cast<SerialDevices<UartPort>>(state_);
  const std::string svc = "UartService";
  onSerialDevice<ap::UartGetConfigRequest, ap::UartGetConfigResponse>(
      station, ports, svc, "GetConfig",
      [](UartPort& p, const ap::UartGetConfigRequest&, ap::UartGetConfigResponse* resp) {
        *resp->mutable_config() = p.config;
        return grpc::Status::OK;
      });
  onSerialDevice<ap::UartSetConfigRequest, ap::UartSetConfigResponse>(
      station, ports, svc, "SetConfig",
      [](UartPort& p, const ap::UartSetConfigRequest& req, ap::UartSetConfigResponse* resp) {
        const ap::UartConfig& c = req.config();
        // Zero fields keep their current value; the response carries the full resulting config.
        if (c.baud_rate() != 0) p.config.set_baud_rate(c.baud_rate());
        if (c.data_bits() != 0) p.config.set_data_bits(c.data_bits());
        if (c.parity() != 0) p.config.set_parity(c.parity());
        if (c.stop_bits() != 0) p.config.set_stop_bits(c.stop_bits());
        if (c.flow_control() != 0) p.config.set_flow_control(c.flow_control());
        *resp->mutable_config() = p.config;
        return grpc::Status::OK;
      });
  onSerialDevice<ap::UartSendRequest, ap::UartSendResponse>(
      station, ports, svc, "Send",
      [st = state_.get()](UartPort&, const ap::UartSendRequest& req, ap::UartSendResponse* resp) {
        // Only a count is reported, capped by writeLimit; the port is left untouched.
        uint32_t n = static_cast<uint32_t>(req.data().size());
        if (st->writeLimit) n = std::min(n, *st->writeLimit);
        resp->set_bytes_written(n);
        return grpc::Status::OK;
      });
  onSerialDevice<ap::UartRecvRequest, ap::UartRecvResponse>(
      station, ports, svc, "Recv",
      [](UartPort& p, const ap::UartRecvRequest& req, ap::UartRecvResponse* resp) {
        // Drains from the front of rx: with rx "abcdef" and max_bytes 4 the answer is "abcd" and
        // "ef" remains; max_bytes 0 answers empty.
        const size_t n = std::min<size_t>(p.rx.size(), req.max_bytes());
        resp->set_data(p.rx.substr(0, n));
        p.rx.erase(0, n);
        return grpc::Status::OK;
      });
  onSerialDevice<ap::UartExecRequest, ap::UartExecResponse>(
      station, ports, svc, "Exec",
      [](UartPort& p, const ap::UartExecRequest& req, ap::UartExecResponse* resp) {
        // Without a reply function the output is empty; the expect pattern may match anywhere in
        // the output.
        const std::string out = p.reply ? p.reply(req.command()) : "";
        RE2::Options options;
        options.set_log_errors(false);
        RE2 pattern(req.expect_pattern(), options);
        if (!pattern.ok()) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                              "uart: expect pattern: " + pattern.error());
        }
        resp->set_output(out);
        resp->set_matched(RE2::PartialMatch(out, pattern));
        return grpc::Status::OK;
      });
  onSerialDevice<ap::UartGetModemLinesRequest, ap::UartGetModemLinesResponse>(
      station, ports, svc, "GetModemLines",
      [](UartPort& p, const ap::UartGetModemLinesRequest&, ap::UartGetModemLinesResponse* resp) {
        *resp->mutable_lines() = p.lines;
        return grpc::Status::OK;
      });
  onSerialDevice<ap::UartSetModemLinesRequest, ap::UartSetModemLinesResponse>(
      station, ports, svc, "SetModemLines",
      [](UartPort& p, const ap::UartSetModemLinesRequest& req,
         ap::UartSetModemLinesResponse* resp) {
        // Checked before any line changes: 65 steps are rejected, and so are two steps of 20000 ms
        // each (40000 > 30000).
        uint64_t hold = 0;
        for (const auto& s : req.steps()) hold += s.hold_ms();
        if (req.steps_size() > kMaxSteps || hold > kMaxHoldMs) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                              "ERROR_CODE_INVALID_CONFIG: a line sequence holds at most 64 steps "
                              "and 30s in all");
        }
        const ap::UartModemLines& l = req.lines();
        // The initial lines, then each step in order, are applied at once; holds are not waited
        // out, and only the final state is returned.
        applyLines(p.lines, l.has_dtr(), l.dtr(), l.has_rts(), l.rts());
        for (const auto& s : req.steps()) {
          applyLines(p.lines, s.has_dtr(), s.dtr(), s.has_rts(), s.rts());
        }
        *resp->mutable_lines() = p.lines;
        return grpc::Status::OK;
      });
  onSerialDevice<ap::UartSendBreakRequest, ap::UartSendBreakResponse>(
      station, ports, svc, "SendBreak",
      [](UartPort&, const ap::UartSendBreakRequest&, ap::UartSendBreakResponse*) {
        return grpc::Status::OK;
      });
  station.onStream<ap::UartStreamClientMessage, ap::UartStreamServerMessage>(
      kStream, [st = state_.get()](UartStream& s) { return serveUartStream(*st, s); });
}

FakeUart::~FakeUart() = default;

void FakeUart::add(const std::string& location, UartPort port) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->byLocation[location] = std::move(port);
}

UartPort FakeUart::port(const std::string& location) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->byLocation.find(location);
  // An unknown location gives a default UartPort.
  return it == state_->byLocation.end() ? UartPort() : it->second;
}

void FakeUart::limitWrites(uint32_t n) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->writeLimit = n;
}

void FakeUart::fail(const std::string& call, grpc::Status status) {
  state_->fail(call, std::move(status));
}

void FakeUart::scriptStream(UartStreamScript script) {
  std::lock_guard<std::mutex> l(state_->mu);
  // Taken by each Stream at its open, so it governs streams opened afterwards.
  state_->script = std::move(script);
}

bool FakeUart::streamSend(const ap::UartStreamServerMessage& frame) {
  std::lock_guard<std::mutex> l(state_->streamMu);
  // Serialised once and written raw to every answered stream; the result tells whether any stream
  // was open.
  const std::string bytes = frame.SerializeAsString();
  for (RawStream* s : state_->open) s->write(bytes);
  return !state_->open.empty();
}

bool FakeUart::waitForStream(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(state_->streamMu);
  // Returns true at once if a stream is already open; otherwise waits for one up to timeout.
  return state_->streamOpened.wait_for(l, timeout, [&] { return !state_->open.empty(); });
}

bool FakeUart::waitUntilFree(const std::string& location, std::chrono::milliseconds timeout) const {
  // Polls every millisecond until no Stream holds location; the location is checked at least once
  // even with a zero timeout.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(state_->mu);
      if (state_->held.count(location) == 0) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<ap::UartStreamClientMessage> FakeUart::frames(const RecordedCall& call) {
  std::vector<ap::UartStreamClientMessage> out;
  // Decodes each recorded request of call as a client frame, in the order received.
  for (size_t i = 0; i < call.requests.size(); ++i) {
    out.push_back(call.request<ap::UartStreamClientMessage>(i));
  }
  return out;
}

}  // namespace testkit
