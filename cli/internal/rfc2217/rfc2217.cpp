/*
 * Serves one RFC 2217 client over a TCP connection, either as a plain byte pipe (raw) or as a
 * Telnet server. Run starts one of the two read loops. In the Telnet loop, TelnetReader splits
 * each read into data and commands. The Reader sink collects the data in pending_ and flushes it
 * to the backend before each command is handled, so the backend sees data and settings in the
 * order the client sent them. Every byte written to the client goes through write(), which holds
 * writeMu_ and sends the option offers once, ahead of everything else. Negotiated options, line
 * settings and modem inputs sit under stateMu_, which is released before any backend call or
 * network write.
 */
#include "cli/internal/rfc2217/rfc2217.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cli/internal/rfc2217/telnet.h"

namespace rfc2217 {

namespace {

// Bytes taken from the client per read.
constexpr size_t kReadSize = 4096;

// COM-PORT-OPTION commands of a client; the server's answer to command c
// is c + kReply.
constexpr uint8_t kSignatureCmd = 0;
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kNotifyModemState = 7;
constexpr uint8_t kSetLineStateMask = 10;
constexpr uint8_t kSetModemStateMask = 11;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kReply = 100;

// These are the fixed bytes offerLocked writes once. offerLocked also marks the same three options
// enabled in us_ and them_, so the client's WILL or DO that accepts an offer gets no second reply.
constexpr char kOffers[] = {
    '\xff', '\xfb', kBinary, '\xff', '\xfb', kSuppressGoAhead, '\xff', '\xfb', kComPort,
    '\xff', '\xfd', kBinary, '\xff', '\xfd', kSuppressGoAhead, '\xff', '\xfd', kComPort,
};

// Only these three options are accepted. negotiate refuses any other option once in each
// direction.
bool offeredOption(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

// Grows out once, by the input size plus one byte per 0xFF, and then copies after the existing
// contents with each 0xFF doubled. For example, 41 FF 42 appends 41 FF FF 42.
void appendEscaped(std::string& out, std::string_view in) {
  const size_t at = out.size();
  out.resize(at + in.size() + std::count(in.begin(), in.end(), '\xff'));
  char* p = out.data() + at;
  for (char c : in) {
    *p++ = c;
    if (c == '\xff') *p++ = c;
  }
}

// IAC SB COM-PORT-OPTION, the code, the payload, IAC SE; every 0xFF of the
// code and payload doubled.
std::string subnegotiation(uint8_t code, std::string_view payload) {
  std::string out = {'\xff', '\xfa', static_cast<char>(kComPort)};
  // The code goes through the same escaping as the payload, as a one-byte view of the local
  // variable.
  appendEscaped(out, std::string_view(reinterpret_cast<const char*>(&code), 1));
  appendEscaped(out, payload);
  out.append({'\xff', '\xf0'});
  return out;
}

// Most significant byte first. For example, 115200 becomes 00 01 C2 00.
std::string bigEndian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A setting's backend result: whether it took. ErrNotSupported leaves the
// setting as it was; any other failure ends the session.
errs::Result<bool> took(const errs::Error& err) {
  if (!err) return true;
  if (errs::Is(err, ErrNotSupported())) return false;
  return err;
}

// XonXoff maps to 15 and Hardware to 16. None and any other value, including a zero Flow{}, map to
// 14.
uint8_t inboundFlow(Flow flow) {
  switch (flow) {
    case Flow::XonXoff:
      return 15;
    case Flow::Hardware:
      return 16;
    default:
      return 14;
  }
}

}  // namespace

// For example, CTS and DCD on give 0x10 | 0x80 = 0x90. The low four bits are left for the change
// bits added by NotifyModem.
uint8_t Modem::bits() const {
  return (CTS ? 0x10 : 0) | (DSR ? 0x20 : 0) | (RI ? 0x40 : 0) | (DCD ? 0x80 : 0);
}

// A function-local static, built on the first call. Every call returns the same object, which
// took() matches with errs::Is.
const errs::Error& ErrNotSupported() {
  static const errs::Error err = errs::New("rfc2217: setting not supported");
  return err;
}

// Hands what the Telnet reader finds to the session: data collects until
// a command comes or the read is handled.
class Session::Reader final : public TelnetReader::Sink {
 public:
  explicit Reader(Session& s) : s_(s) {}
  // Data is only buffered here. It reaches the backend at the next command or at the end of the
  // read.
  void data(std::string_view bytes) override { s_.pending_.append(bytes); }
  // Pending data is flushed first, so it reaches the backend before the command takes effect. A
  // failing flush stops the command from being handled.
  errs::Error negotiation(uint8_t verb, uint8_t option) override {
    if (errs::Error err = s_.flushPending()) return err;
    return s_.negotiate(verb, option);
  }
  errs::Error subnegotiation(std::string_view body) override {
    if (errs::Error err = s_.flushPending()) return err;
    return s_.subnegotiate(body);
  }

 private:
  Session& s_;
};

Session::Session(std::shared_ptr<connserve::TcpConn> conn, Backend& backend, bool raw, State start)
    : conn_(std::move(conn)), backend_(backend), raw_(raw), state_(start) {}

std::unique_ptr<Session> NewSession(std::shared_ptr<connserve::TcpConn> conn, Backend& backend,
                                    bool raw, State start) {
  return std::make_unique<Session>(std::move(conn), backend, raw, start);
}

// The onCancel lambda holds its own copy of the connection pointer. Shutting the connection down
// makes the blocked read return, so the loop ends.
errs::Error Session::Run(const callctx::Context& ctx) {
  // The end of ctx unblocks the read loop.
  callctx::Registration watch = ctx.onCancel([conn = conn_] { conn->shutdown(); });
  errs::Error err = raw_ ? runRaw() : runTelnet();
  // An ended context takes precedence over whatever error the shutdown caused in the loop.
  if (ctx.done()) return ctx.err();
  if (!err || errs::Is(err, connserve::ClosedHere()) || errs::Is(err, connserve::ResetByPeer())) {
    return {};
  }
  return err;
}

// No Telnet parsing happens here. A zero-length read means the client closed its side, which ends
// the loop without an error.
errs::Error Session::runRaw() {
  std::string buf(kReadSize, '\0');
  for (;;) {
    auto n = conn_->read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    // A Write refused with ErrNotSupported drops that chunk, and the loop goes on. Any other
    // failure ends the session.
    if (auto ok = took(backend_.Write(std::string_view(buf.data(), *n))); !ok) return ok.error();
  }
}

// If WriteData already sent the offers, offerLocked does nothing here.
errs::Error Session::runTelnet() {
  {
    std::lock_guard<std::mutex> lock(writeMu_);
    if (errs::Error err = offerLocked()) return err;
  }
  // The reader lives across reads, so a command split over two reads (an FF at the end of one)
  // completes on the next.
  TelnetReader telnet;
  Reader reader(*this);
  std::string buf(kReadSize, '\0');
  for (;;) {
    auto n = conn_->read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    if (errs::Error err = telnet.feed(std::string_view(buf.data(), *n), reader)) return err;
    // Data with no command after it is flushed at the end of each read instead of waiting for a
    // later command.
    if (errs::Error err = flushPending()) return err;
  }
}

// The caller holds writeMu_, and offered_ limits the offers to one. This takes stateMu_ while
// holding writeMu_, so no code may take the two locks in the opposite order.
errs::Error Session::offerLocked() {
  if (raw_ || offered_) return {};
  offered_ = true;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    for (uint8_t option : {kBinary, kSuppressGoAhead, kComPort}) {
      us_.set(option);
      them_.set(option);
    }
  }
  return conn_->write(std::string_view(kOffers, sizeof kOffers));
}

// Every write to the client passes through here. That keeps the offers first and keeps replies,
// data and notifications from interleaving.
errs::Error Session::write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (errs::Error err = offerLocked()) return err;
  return conn_->write(bytes);
}

errs::Error Session::WriteData(std::string_view data) {
  // memchr lets data with no 0xFF, or any data in raw mode, go out without a copy.
  if (raw_ || std::memchr(data.data(), 0xFF, data.size()) == nullptr) return write(data);
  std::string escaped;
  appendEscaped(escaped, data);
  return write(escaped);
}

errs::Error Session::flushPending() {
  if (pending_.empty()) return {};
  auto ok = took(backend_.Write(pending_));
  // pending_ is cleared even when the backend refuses or fails, so that data is dropped.
  pending_.clear();
  return ok ? errs::Error() : ok.error();
}

// A verb gets an answer only when it changes state, so a repeat gets nothing and the two sides
// cannot loop.
errs::Error Session::negotiate(uint8_t verb, uint8_t option) {
  std::string reply;
  bool announce = false;
  uint8_t modem = 0;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    auto answer = [&](uint8_t v) {
      reply = {'\xff', static_cast<char>(v), static_cast<char>(option)};
    };
    switch (verb) {
      case kWILL:
        if (offeredOption(option)) {
          if (!them_[option]) {
            them_.set(option);
            answer(kDO);
          }
        } else if (!refusedWill_[option]) {
          refusedWill_.set(option);
          answer(kDONT);
        }
        break;
      case kWONT:
        if (them_[option]) {
          them_.reset(option);
          answer(kDONT);
        }
        break;
      case kDO:
        if (offeredOption(option)) {
          if (!us_[option]) {
            us_.set(option);
            answer(kWILL);
          }
        } else if (!refusedDo_[option]) {
          refusedDo_.set(option);
          answer(kWONT);
        }
        break;
      case kDONT:
        if (us_[option]) {
          us_.reset(option);
          answer(kWONT);
        }
        break;
      default:
        break;
    }
    // The client's first DO COM-PORT-OPTION gets the modem state, also when
    // it answers the server's own offer.
    if (verb == kDO && option == kComPort && !announced_) {
      announced_ = true;
      announce = true;
      modem = modem_.bits();
    }
  }
  // The reply is written only after stateMu_ is released.
  if (!reply.empty()) {
    if (errs::Error err = write(reply)) return err;
  }
  return announce ? sendModemState(modem) : errs::Error();
}

errs::Error Session::subnegotiate(std::string_view body) {
  // The body starts with the option byte and then the command code. Anything shorter, or for
  // another option, gets no answer.
  if (body.size() < 2 || static_cast<uint8_t>(body[0]) != kComPort) return {};
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    // Requests are ignored while COM-PORT-OPTION is off in both directions.
    if (!us_[kComPort] && !them_[kComPort]) return {};
  }
  const auto command = static_cast<uint8_t>(body[1]);
  const std::string_view payload = body.substr(2);
  // The single payload byte, or 0 when the payload is not exactly one byte. Each case that uses it
  // checks the size first.
  const auto one = payload.size() == 1 ? static_cast<uint8_t>(payload[0]) : 0;
  std::string reply;
  bool thenModem = false;
  uint8_t modem = 0;
  auto current = [&](auto read) {
    std::lock_guard<std::mutex> lock(stateMu_);
    return read(state_);
  };
  // Asks the backend when v is in [lo, hi]; a change that took is stored.
  auto setting = [&](uint8_t lo, uint8_t hi, auto call, auto store) -> errs::Error {
    // An out-of-range value, such as data size 9, skips the backend and only answers the current
    // value.
    if (one < lo || one > hi) return {};
    auto ok = took(call());
    if (!ok) return ok.error();
    if (*ok) {
      std::lock_guard<std::mutex> lock(stateMu_);
      store(state_);
    }
    return {};
  };
  switch (command) {
    case kSignatureCmd:
      reply = kSignature;
      break;
    case kSetBaudRate: {
      // Exactly four unescaped bytes are required. For example, 00 01 C2 00 is 115200, and a
      // three-byte payload gets no answer.
      if (payload.size() != 4) return {};
      const uint32_t baud = static_cast<uint32_t>(static_cast<uint8_t>(payload[0])) << 24 |
                            static_cast<uint32_t>(static_cast<uint8_t>(payload[1])) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(payload[2])) << 8 |
                            static_cast<uint32_t>(static_cast<uint8_t>(payload[3]));
      // A zero baud is a query. It only answers the stored rate.
      if (baud != 0) {
        auto ok = took(backend_.SetBaud(baud));
        if (!ok) return ok.error();
        if (*ok) UpdateState([&](State& s) { s.Baud = baud; });
      }
      reply = bigEndian(current([](const State& s) { return s.Baud; }));
      break;
    }
    case kSetDataSize:
      if (payload.size() != 1) return {};
      if (errs::Error err = setting(
              5, 8, [&] { return backend_.SetDataSize(one); },
              [&](State& s) { s.DataSize = one; })) {
        return err;
      }
      reply.push_back(static_cast<char>(current([](const State& s) { return s.DataSize; })));
      break;
    case kSetParity:
      if (payload.size() != 1) return {};
      if (errs::Error err = setting(
              1, 5, [&] { return backend_.SetParity(static_cast<Parity>(one)); },
              [&](State& s) { s.Parity = static_cast<Parity>(one); })) {
        return err;
      }
      reply.push_back(static_cast<char>(current([](const State& s) { return s.Parity; })));
      break;
    case kSetStopSize:
      if (payload.size() != 1) return {};
      if (errs::Error err = setting(
              1, 3, [&] { return backend_.SetStop(static_cast<StopSize>(one)); },
              [&](State& s) { s.Stop = static_cast<StopSize>(one); })) {
        return err;
      }
      reply.push_back(static_cast<char>(current([](const State& s) { return s.Stop; })));
      break;
    case kSetControl:
      if (payload.size() != 1) return {};
      if (errs::Error err = setControl(one, &reply)) return err;
      // setControl leaves the reply empty for values above 19, and then no answer is sent.
      if (reply.empty()) return {};
      break;
    case kSetLineStateMask:
      // No line-state notification is ever sent; the mask is only echoed.
      if (payload.size() != 1) return {};
      reply = payload;
      break;
    case kSetModemStateMask: {
      if (payload.size() != 1) return {};
      // The lock is scoped to this case block, so it is released before the reply and the modem
      // state are written.
      std::lock_guard<std::mutex> lock(stateMu_);
      modemMask_ = one;
      modem = modem_.bits();
      // The modem state follows the mask echo whatever the new mask is. It carries state bits
      // only.
      thenModem = true;
      reply = payload;
      break;
    }
    case kPurgeData:
      if (payload.size() != 1) return {};
      // 1 the receive buffer, 3 both; the transmit buffer (2) is never held here.
      if (one == 1 || one == 3) {
        if (auto ok = took(backend_.PurgeRx()); !ok) return ok.error();
      }
      reply = payload;
      break;
    default:
      return {};
  }
  // The answer code is the request code plus 100. For example, SET-BAUDRATE 1 is answered as 101
  // (0x65).
  if (errs::Error err = write(subnegotiation(command + kReply, reply))) return err;
  return thenModem ? sendModemState(modem) : errs::Error();
}

// Values 0–3 ask for or set the flow control, 4–6 the break, 7–9 DTR and 10–12 RTS, and 13–19 are
// answered from the outbound flow. Each answer reads the state after the attempt, so a refused
// change answers the old value.
errs::Error Session::setControl(uint8_t v, std::string* reply) {
  auto answer = [&](uint8_t value) { reply->assign(1, static_cast<char>(value)); };
  auto snapshot = [&] {
    std::lock_guard<std::mutex> lock(stateMu_);
    // Copies the line state and the break mark together under one lock.
    return std::make_pair(state_, breaking_);
  };
  if (v == 0) {
    answer(static_cast<uint8_t>(snapshot().first.Flow));
  } else if (v <= 3) {
    auto ok = took(backend_.SetFlow(static_cast<Flow>(v)));
    if (!ok) return ok.error();
    if (*ok) UpdateState([&](State& s) { s.Flow = static_cast<Flow>(v); });
    answer(static_cast<uint8_t>(snapshot().first.Flow));
  } else if (v == 4) {
    answer(snapshot().second ? 5 : 6);
  } else if (v == 5) {
    // The backend times the break; a second break-on while one is marked
    // does not start another.
    if (!snapshot().second) {
      auto ok = took(backend_.Break());
      if (!ok) return ok.error();
      if (*ok) {
        std::lock_guard<std::mutex> lock(stateMu_);
        breaking_ = true;
      }
    }
    answer(snapshot().second ? 5 : 6);
  } else if (v == 6) {
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      // Break off only clears the mark. The backend is not called.
      breaking_ = false;
    }
    answer(6);
  } else if (v == 7) {
    answer(snapshot().first.DTR ? 8 : 9);
  } else if (v <= 9) {
    auto ok = took(backend_.SetDTR(v == 8));
    if (!ok) return ok.error();
    if (*ok) UpdateState([&](State& s) { s.DTR = v == 8; });
    answer(snapshot().first.DTR ? 8 : 9);
  } else if (v == 10) {
    answer(snapshot().first.RTS ? 11 : 12);
  } else if (v <= 12) {
    auto ok = took(backend_.SetRTS(v == 11));
    if (!ok) return ok.error();
    if (*ok) UpdateState([&](State& s) { s.RTS = v == 11; });
    answer(snapshot().first.RTS ? 11 : 12);
  } else if (v <= 19) {
    // Inbound flow control follows the outbound setting.
    answer(inboundFlow(snapshot().first.Flow));
  }
  return {};
}

errs::Error Session::sendModemState(uint8_t bits) {
  return write(subnegotiation(kNotifyModemState + kReply,
                              std::string_view(reinterpret_cast<const char*>(&bits), 1)));
}

// modem_ is updated even in raw mode or with the option off, so a later announcement or mask
// change reports current inputs.
errs::Error Session::NotifyModem(bool cts, bool dsr, bool ri, bool dcd) {
  uint8_t bits = 0;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    const Modem before = modem_;
    modem_ = Modem{cts, dsr, ri, dcd};
    if (raw_ || !us_[kComPort]) return {};
    bits = modem_.bits();
    // The change bits go in the low nibble. For example, CTS turning on from all off gives 0x10 |
    // 0x01 = 0x11.
    if (before.CTS != cts) bits |= 0x01;
    if (before.DSR != dsr) bits |= 0x02;
    if (before.RI && !ri) bits |= 0x04;  // the trailing edge only
    if (before.DCD != dcd) bits |= 0x08;
    // The mask is tested against the state and change bits together. With mask 0x08, DSR and DCD
    // on and only CTS changed, 0xA1 & 0x08 is 0, so nothing is sent.
    if ((bits & modemMask_) == 0) return {};
  }
  // Sent after stateMu_ is released, through the write lock.
  return sendModemState(bits);
}

void Session::UpdateState(const std::function<void(State&)>& change) {
  std::lock_guard<std::mutex> lock(stateMu_);
  change(state_);
}

// Returns a copy taken under the lock.
State Session::state() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return state_;
}

}  // namespace rfc2217
