// Sessions over a socket pair: the test is the client, a recording backend
// the serial port.
#include "cli/internal/rfc2217/rfc2217.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/hex_bytes.h"

namespace rfc2217 {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

using testkit::hex;
using testkit::hexOf;

const std::string kOffers = hex("FF FB 00 FF FB 03 FF FB 2C FF FD 00 FF FD 03 FF FD 2C ");
const std::string kAskSignature = hex("FF FA 2C 00 FF F0 ");
const std::string kSignatureReply = hex("FF FA 2C 64 74 61 76 72 69 6B FF F0 ");

// A client's COM-PORT-OPTION request, and the server's answer: the code
// and payload as hex, already escaped.
std::string request(const std::string& body) { return hex("FF FA 2C " + body + " FF F0 "); }
std::string answer(const std::string& body) { return hex("FF FA 2C " + body + " FF F0 "); }

// Records every call in order; an operation can refuse (ErrNotSupported)
// or fail outright.
class RecordingBackend final : public Backend {
 public:
  errs::Error Break() override { return record("Break", "Break"); }
  errs::Error PurgeRx() override { return record("PurgeRx", "PurgeRx"); }
  errs::Error SetBaud(uint32_t baud) override {
    return record("SetBaud", "SetBaud " + std::to_string(baud));
  }
  errs::Error SetDTR(bool on) override {
    return record("SetDTR", std::string("SetDTR ") + (on ? "on" : "off"));
  }
  errs::Error SetDataSize(uint8_t bits) override {
    return record("SetDataSize", "SetDataSize " + std::to_string(bits));
  }
  errs::Error SetFlow(Flow flow) override {
    return record("SetFlow", "SetFlow " + std::to_string(static_cast<int>(flow)));
  }
  errs::Error SetParity(Parity parity) override {
    return record("SetParity", "SetParity " + std::to_string(static_cast<int>(parity)));
  }
  errs::Error SetRTS(bool on) override {
    return record("SetRTS", std::string("SetRTS ") + (on ? "on" : "off"));
  }
  errs::Error SetStop(StopSize stop) override {
    return record("SetStop", "SetStop " + std::to_string(static_cast<int>(stop)));
  }
  errs::Error Write(std::string_view data) override {
    return record("Write", "Write " + hexOf(data));
  }

  void refuse(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[op] = ErrNotSupported();
  }
  void fail(const std::string& op, errs::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[op] = std::move(err);
  }
  Calls calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The calls so far; from now on none, and nothing written.
  Calls take() {
    std::lock_guard<std::mutex> lock(mu_);
    written_.clear();
    return std::exchange(calls_, {});
  }
  // Every byte written, in order.
  std::string written() const {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }

 private:
  errs::Error record(const std::string& op, std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    if (op == "Write") written_ += hex(calls_.back().substr(6) + " ");
    auto it = answers_.find(op);
    return it == answers_.end() ? errs::Error() : it->second;
  }

  mutable std::mutex mu_;
  Calls calls_;
  std::string written_;
  std::map<std::string, errs::Error> answers_;
};

class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (run_.joinable()) {
      ::shutdown(client_, SHUT_RDWR);
      run_.join();
    }
    if (client_ >= 0) ::close(client_);
  }

  // Runs a session on one end of a socket pair; the test holds the other.
  void start(bool raw = false, State state = {}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    conn_ = std::make_shared<connserve::TcpConn>(fds[1]);
    session_ = NewSession(conn_, backend_, raw, state);
    auto [ctx, cancel] = callctx::Context().withCancel();
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] {
      result_ = session_->Run(ctx);
      ended_ = true;
    });
  }
  // A Telnet session whose offers the client has read.
  void startTelnet(State state = {}) {
    start(false, state);
    EXPECT_EQ(hexOf(read(kOffers.size())), hexOf(kOffers));
  }
  // Waits for Run, then lets the session go: its end of the pair closes.
  errs::Error finish() {
    run_.join();
    session_.reset();
    conn_.reset();
    return result_;
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads n bytes, fewer at the session's end or after 30 s.
  std::string read(size_t n) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{client_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t got = ::recv(client_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Asks for the signature and reads up to its answer: what the session
  // sent before it, in hex. The session handles requests in order, so
  // everything sent earlier has been answered (or not) by then.
  std::string sync() {
    send(kAskSignature);
    std::string got;
    while (got.size() < kSignatureReply.size() ||
           got.compare(got.size() - kSignatureReply.size(), kSignatureReply.size(),
                       kSignatureReply) != 0) {
      std::string more = read(1);
      if (more.empty()) {
        ADD_FAILURE() << "no signature answer after " << hexOf(got);
        return hexOf(got);
      }
      got += more;
    }
    return hexOf(got.substr(0, got.size() - kSignatureReply.size()));
  }

  RecordingBackend backend_;
  int client_ = -1;
  std::shared_ptr<connserve::TcpConn> conn_;
  std::unique_ptr<Session> session_;
  std::function<void()> cancel_;
  std::thread run_;
  errs::Error result_;
  std::atomic<bool> ended_{false};
};

TEST_F(SessionTest, OffersItsOptionsThenAnnouncesTheModemStateOnce) {
  startTelnet();
  ASSERT_FALSE(session_->NotifyModem(true, false, false, true));
  EXPECT_EQ(sync(), hexOf(answer("6B 99")));
  // COM-PORT-OPTION was offered by the server itself: the client's DO gets
  // no WILL back, only the modem state (state bits alone).
  send(hex("FF FD 2C "));
  EXPECT_EQ(sync(), hexOf(answer("6B 90")));
  send(hex("FF FD 2C "));
  EXPECT_EQ(sync(), "");
}

TEST_F(SessionTest, AnswersNegotiationsOncePerOptionAndDirection) {
  struct Step {
    const char* sent;
    const char* reply;  // hex; "" for none
  };
  const Step steps[] = {
      {"FF FB 01 ", "FF FE 01"},  // WILL ECHO: refused once
      {"FF FB 01 ", ""},
      {"FF FD 18 ", "FF FC 18"},  // DO TERMINAL-TYPE: refused once
      {"FF FD 18 ", ""},
      // 5 and 133 (0x85) are refused in each direction on their own.
      {"FF FB 05 ", "FF FE 05"},
      {"FF FD 85 ", "FF FC 85"},
      {"FF FD 05 ", "FF FC 05"},
      {"FF FB 85 ", "FF FE 85"},
      {"FF FB 2C ", ""},          // already enabled by the offers
      {"FF FC 00 ", "FF FE 00"},  // WONT BINARY: disabled
      {"FF FC 00 ", ""},
      {"FF FB 00 ", "FF FD 00"},  // and enabled again
      {"FF FE 03 ", "FF FC 03"},  // DONT SUPPRESS-GO-AHEAD
      {"FF FE 03 ", ""},
      {"FF FD 03 ", "FF FB 03"},
      {"FF FC C8 ", ""},  // WONT for an option never enabled
      {"FF FE C8 ", ""},
  };
  startTelnet();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sent);
    send(hex(s.sent));
    EXPECT_EQ(sync(), s.reply);
  }
  EXPECT_EQ(backend_.take(), Calls{});
}

TEST_F(SessionTest, AnswersLineSettingRequests) {
  struct Step {
    const char* name;
    std::string sent;
    std::string reply;  // hex
    Calls calls;
    const char* refuse = nullptr;  // the backend refuses this operation
  };
  const Step steps[] = {
      {"baud 115200",
       request("01 00 01 C2 00"),
       hexOf(answer("65 00 01 C2 00")),
       {"SetBaud 115200"}},
      {"baud 0 asks", request("01 00 00 00 00"), hexOf(answer("65 00 01 C2 00")), {}},
      {"baud of three bytes is ignored", request("01 00 01 C2"), "", {}},
      {"baud 65535, its 0xFF bytes escaped both ways",
       request("01 00 00 FF FF FF FF"),
       hexOf(answer("65 00 00 FF FF FF FF")),
       {"SetBaud 65535"}},
      {"a refused baud keeps the rate",
       request("01 00 00 04 B0"),
       hexOf(answer("65 00 00 FF FF FF FF")),
       {"SetBaud 1200"},
       "SetBaud"},
      {"data size 7", request("02 07"), hexOf(answer("66 07")), {"SetDataSize 7"}},
      {"data size 9 asks", request("02 09"), hexOf(answer("66 07")), {}},
      {"data size 0 asks", request("02 00"), hexOf(answer("66 07")), {}},
      {"data size of two bytes is ignored", request("02 07 08"), "", {}},
      {"parity even", request("03 03"), hexOf(answer("67 03")), {"SetParity 3"}},
      {"parity mark refused keeps even",
       request("03 04"),
       hexOf(answer("67 03")),
       {"SetParity 4"},
       "SetParity"},
      {"parity 6 asks", request("03 06"), hexOf(answer("67 03")), {}},
      {"stop size 1.5", request("04 03"), hexOf(answer("68 03")), {"SetStop 3"}},
      {"stop size 4 asks", request("04 04"), hexOf(answer("68 03")), {}},
      {"line-state mask echoed", request("0A FF FF"), hexOf(answer("6E FF FF")), {}},
      {"purge receive buffer", request("0C 01"), hexOf(answer("70 01")), {"PurgeRx"}},
      {"purge transmit buffer only", request("0C 02"), hexOf(answer("70 02")), {}},
      {"purge both", request("0C 03"), hexOf(answer("70 03")), {"PurgeRx"}},
      {"NOTIFY-LINESTATE from a client is ignored", request("06 00"), "", {}},
      {"NOTIFY-MODEMSTATE from a client is ignored", request("07 00"), "", {}},
      {"FLOWCONTROL-SUSPEND is ignored", request("08"), "", {}},
      {"FLOWCONTROL-RESUME is ignored", request("09"), "", {}},
      {"an unknown command is ignored", request("0D 01"), "", {}},
      {"a command without its code is ignored", request(""), "", {}},
      {"another option's subnegotiation is ignored", hex("FF FA 18 01 FF F0 "), "", {}},
  };
  startTelnet();
  // A client's own signature is answered with the server's (as every sync
  // below checks for an empty one).
  send(request("00 63 6C 69"));
  EXPECT_EQ(hexOf(read(kSignatureReply.size())), hexOf(kSignatureReply));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.refuse) backend_.refuse(s.refuse);
    send(s.sent);
    EXPECT_EQ(sync(), s.reply);
    EXPECT_EQ(backend_.take(), s.calls);
    if (s.refuse) backend_.fail(s.refuse, {});
  }
  const State st = session_->state();
  EXPECT_EQ(st.Baud, 65535u);
  EXPECT_EQ(st.DataSize, 7);
  EXPECT_EQ(st.Parity, Parity::Even);
  EXPECT_EQ(st.Stop, StopSize::OneAndAHalf);
}

TEST_F(SessionTest, AnswersSetControl) {
  struct Step {
    const char* name;
    const char* value;
    const char* reply;  // the value answered
    Calls calls;
    const char* refuse = nullptr;
  };
  const Step steps[] = {
      {"ask flow", "00", "01", {}},
      {"XON/XOFF refused keeps none", "02", "01", {"SetFlow 2"}, "SetFlow"},
      {"hardware flow", "03", "03", {"SetFlow 3"}},
      {"ask inbound flow under hardware flow", "0D", "10", {}},
      {"set inbound flow follows outbound", "0E", "10", {}},
      {"ask break", "04", "06", {}},
      {"break on", "05", "05", {"Break"}},
      {"a second break on calls nothing", "05", "05", {}},
      {"ask break while on", "04", "05", {}},
      {"break off, the backend not called", "06", "06", {}},
      {"break on again", "05", "05", {"Break"}},
      {"break off", "06", "06", {}},
      {"break refused stays off", "05", "06", {"Break"}, "Break"},
      {"ask DTR", "07", "09", {}},
      {"DTR on", "08", "08", {"SetDTR on"}},
      {"DTR off refused stays on", "09", "08", {"SetDTR off"}, "SetDTR"},
      {"ask RTS", "0A", "0B", {}},
      {"RTS off", "0C", "0C", {"SetRTS off"}},
      {"RTS on", "0B", "0B", {"SetRTS on"}},
  };
  State st;
  st.Flow = Flow::None;
  st.RTS = true;
  startTelnet(st);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.refuse) backend_.refuse(s.refuse);
    send(request(std::string("05 ") + s.value));
    EXPECT_EQ(sync(), hexOf(answer(std::string("69 ") + s.reply)));
    EXPECT_EQ(backend_.take(), s.calls);
    if (s.refuse) backend_.fail(s.refuse, {});
  }
  for (const char* ignored : {"14", "FF FF"}) {
    SCOPED_TRACE(ignored);
    send(request(std::string("05 ") + ignored));
    EXPECT_EQ(sync(), "");
  }
  EXPECT_EQ(backend_.take(), Calls{});
  EXPECT_EQ(session_->state().Flow, Flow::Hardware);
  EXPECT_TRUE(session_->state().DTR);
}

TEST_F(SessionTest, InboundFlowAnswersFollowTheFlowSetting) {
  struct Case {
    Flow flow;
    const char* reply;
  };
  for (const Case& c : {Case{Flow::None, "0E"}, Case{Flow::XonXoff, "0F"},
                        Case{Flow::Hardware, "10"}, Case{Flow{}, "0E"}}) {
    SCOPED_TRACE(c.reply);
    State st;
    st.Flow = c.flow;
    startTelnet(st);
    send(request("05 0D"));
    EXPECT_EQ(sync(), hexOf(answer(std::string("69 ") + c.reply)));
    ::shutdown(client_, SHUT_WR);
    EXPECT_FALSE(finish());
    ::close(client_);
    client_ = -1;
  }
}

TEST_F(SessionTest, ReportsModemChangesThroughTheClientsMask) {
  startTelnet();
  struct Step {
    const char* name;
    bool cts, dsr, ri, dcd;
    const char* sent;  // "" for none
  };
  const Step steps[] = {
      {"CTS on", true, false, false, false, "11"},
      {"the same again: state bits only", true, false, false, false, "10"},
      {"RI on: no change bit for a leading edge", true, false, true, false, "50"},
      {"RI off: the trailing edge", true, false, false, false, "14"},
      {"DSR and DCD on", true, true, false, true, "BA"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(session_->NotifyModem(s.cts, s.dsr, s.ri, s.dcd));
    EXPECT_EQ(sync(), hexOf(answer(std::string("6B ") + s.sent)));
  }
  // The mask is echoed and the state follows, whatever the mask.
  send(request("0B 08"));
  EXPECT_EQ(sync(), hexOf(answer("6F 08") + answer("6B B0")));
  ASSERT_FALSE(session_->NotifyModem(false, true, false, true));  // CTS alone changed
  EXPECT_EQ(sync(), "");
  ASSERT_FALSE(session_->NotifyModem(false, true, false, false));  // DCD changed
  EXPECT_EQ(sync(), hexOf(answer("6B 28")));
  // A client that turns COM-PORT-OPTION off hears of no change.
  send(hex("FF FE 2C "));
  EXPECT_EQ(sync(), "FF FC 2C");
  ASSERT_FALSE(session_->NotifyModem(false, true, false, true));
  EXPECT_EQ(sync(), "");
}

TEST_F(SessionTest, CarriesDataBothWaysWithTelnetEscaping) {
  startTelnet();
  // Data around commands reaches the backend in order, before the command
  // is handled; a doubled IAC is one 0xFF; CR and NUL pass unchanged.
  send(hex("61 FF FF 0D 00 FF FD 18 62 "));
  EXPECT_EQ(sync(), "FF FC 18");
  EXPECT_EQ(backend_.take(), (Calls{"Write 61 FF 0D 00", "Write 62"}));
  // An IAC at the end of one read and its second half in the next.
  send(hex("63 FF "));
  while (backend_.calls().empty()) std::this_thread::sleep_for(1ms);
  send(hex("FF 64 "));
  EXPECT_EQ(sync(), "");
  EXPECT_EQ(backend_.take(), (Calls{"Write 63", "Write FF 64"}));
  // A broken subnegotiation is dropped and what follows is data.
  send(hex("FF FA 2C 01 FF 78 79 7A "));
  EXPECT_EQ(sync(), "");
  EXPECT_EQ(backend_.take(), (Calls{"Write 79 7A"}));

  ASSERT_FALSE(session_->WriteData(hex("00 FF 41 FF FF ")));
  ASSERT_FALSE(session_->WriteData("plain"));
  EXPECT_EQ(sync(), hexOf(hex("00 FF FF 41 FF FF FF FF ") + "plain"));
}

TEST_F(SessionTest, RawModePassesEveryByteUnchangedAndNegotiatesNothing) {
  start(/*raw=*/true);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  send(all + kAskSignature);
  ASSERT_FALSE(session_->WriteData(all));
  EXPECT_EQ(hexOf(read(all.size())), hexOf(all));
  ASSERT_FALSE(session_->NotifyModem(true, true, true, true));
  ::shutdown(client_, SHUT_WR);
  EXPECT_FALSE(finish());
  EXPECT_EQ(hexOf(backend_.written()), hexOf(all + kAskSignature));
  // Nothing more came: no offers, no answer, no modem state.
  EXPECT_EQ(read(1), "");
}

TEST_F(SessionTest, SerialDataBeforeRunStillFollowsTheOffers) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  client_ = fds[0];
  session_ = NewSession(std::make_shared<connserve::TcpConn>(fds[1]), backend_, false, {});
  ASSERT_FALSE(session_->WriteData("boot banner\r\n"));
  run_ = std::thread([this] { result_ = session_->Run(callctx::Context()); });
  EXPECT_EQ(hexOf(read(kOffers.size() + 13)), hexOf(kOffers + "boot banner\r\n"));
  ::shutdown(client_, SHUT_WR);
  EXPECT_FALSE(finish());
}

TEST_F(SessionTest, EndsQuietlyWhenTheClientGoesAndWithTheContextsError) {
  {
    SCOPED_TRACE("the client closes in the middle of a subnegotiation");
    startTelnet();
    send(hex("FF FA 2C 01 00 "));
    ::shutdown(client_, SHUT_WR);
    EXPECT_FALSE(finish());
    EXPECT_EQ(backend_.take(), Calls{});
    ::close(client_);
  }
  {
    SCOPED_TRACE("the client resets the connection");
    startTelnet();
    // Closing with data unread resets the connection.
    ASSERT_FALSE(session_->WriteData("unread"));
    ::close(client_);
    client_ = -1;
    EXPECT_FALSE(finish());
  }
  {
    SCOPED_TRACE("the context ends");
    startTelnet();
    cancel_();
    EXPECT_TRUE(errs::Is(finish(), errs::Canceled()));
    EXPECT_EQ(read(1), "");  // the connection was closed
  }
}

TEST_F(SessionTest, ABackendFailureEndsTheSessionWithoutAnAnswer) {
  struct Case {
    const char* op;
    std::string sent;
  };
  const Case cases[] = {
      {"Write", "data"},
      {"SetBaud", request("01 00 00 25 80")},
      {"Break", request("05 05")},
      {"PurgeRx", request("0C 03")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    backend_.fail(c.op, errs::New("the port is gone"));
    startTelnet();
    send(c.sent + kAskSignature);
    EXPECT_EQ(finish().text(), "the port is gone");
    EXPECT_EQ(read(1), "");
    backend_.fail(c.op, {});
    backend_.take();
    ::close(client_);
    client_ = -1;
  }
}

// Whether out is a run of whole Telnet commands a server may send: option
// answers, and COM-PORT-OPTION subnegotiations with a server code.
::testing::AssertionResult wellFormed(const std::string& out) {
  size_t i = 0;
  auto byte = [&](size_t at) { return static_cast<uint8_t>(out[at]); };
  while (i < out.size()) {
    if (byte(i) != 0xFF || i + 2 >= out.size()) {
      return ::testing::AssertionFailure() << "stray byte at " << i << " of " << hexOf(out);
    }
    const uint8_t cmd = byte(i + 1);
    if (cmd >= 0xFB) {
      i += 3;
      continue;
    }
    if (cmd != 0xFA || byte(i + 2) != 44 || i + 3 >= out.size() || byte(i + 3) < 100) {
      return ::testing::AssertionFailure() << "bad command at " << i << " of " << hexOf(out);
    }
    for (i += 4; i + 1 < out.size() && !(byte(i) == 0xFF && byte(i + 1) == 0xF0);) {
      i += byte(i) == 0xFF ? 2 : 1;
    }
    if (i + 1 >= out.size()) return ::testing::AssertionFailure() << "unended " << hexOf(out);
    i += 2;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(SessionTest, RandomInputNeverBreaksTheSession) {
  std::mt19937 gen(44);
  const uint8_t alphabet[] = {0xFF, 0xFF, 0xFF, 0xFA, 0xF0, 0xFB, 0xFC, 0xFD,
                              0xFE, 0x2C, 0x00, 0x01, 0x05, 0x0B, 0x0C, 0x61};
  for (int round = 0; round < 200; ++round) {
    std::string in(gen() % 512, '\0');
    for (auto& c : in) {
      c = static_cast<char>(gen() % 4 == 0 ? gen() & 0xFF : alphabet[gen() % sizeof alphabet]);
    }
    startTelnet();
    send(in);
    ::shutdown(client_, SHUT_WR);
    ASSERT_FALSE(finish()) << "round " << round << ": " << hexOf(in);
    std::string out;
    for (std::string more; !(more = read(4096)).empty();) out += more;
    ASSERT_TRUE(wellFormed(out)) << "round " << round << ": " << hexOf(in);
    // The data reaching the port is never more than the client sent.
    ASSERT_LE(backend_.written().size(), in.size());
    backend_.take();
    ::close(client_);
    client_ = -1;
  }
}

}  // namespace
}  // namespace rfc2217
