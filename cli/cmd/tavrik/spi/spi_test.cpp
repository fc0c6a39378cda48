// The spi verbs in-process against a fake SPI device on the fake Station,
// reached through the fake cloud: command lines refused before any call,
// then each verb's calls (one Open, its call, one Close) and output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "testing/fake_serial.h"
#include "testing/station_bench.h"

namespace tavrik {
namespace {

using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// The peripheral name passed with -p on every run.
constexpr char kBus[] = "dut.spi0";
// Registers 0 to 7 of the device; a read of register 3 and on starts at 33.
const std::string kRegisters("\x00\x11\x22\x33\x44\xff\x00\x77", 8);

// The Open and Close calls expected around each verb's call; h1 is the handle id the expected call
// text uses.
const std::string kOpen = R"(Open location: "dut.spi0")";
const std::string kClose = R"(Close handle { id: "h1" })";
// Formats an expected call made on handle h1, as the call log records it.
std::string onH1(const std::string& call, const std::string& fields) {
  return call + R"( handle { id: "h1" } )" + fields;
}

// Joins the arguments with single spaces to name a case in failure output.
std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

class SpiTest : public ::testing::Test {
 protected:
  // Each test starts with the device holding kRegisters.
  void SetUp() override { spi_.add(kBus, kRegisters); }

  testkit::BenchRun run(Args args) {
    // Prepends the group word and -p with kBus, so each case lists only its verb and arguments.
    args.insert(args.begin(), {"spi", "-p", kBus});
    return bench_.run(testkit::addGroup<newSpiCommand>, args);
  }

  testkit::StationBench bench_;
  testkit::FakeSpi spi_{bench_.station};
};

// Every case must fail with status 1, print nothing on stdout and make no station call; the final
// check also requires that no cloud call was made.
TEST_F(SpiTest, BadInputIsRefusedBeforeAnyCall) {
  const std::string odd = "invalid hex \"badf00d\": odd number of digits (7)";
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"transfer"}, "data is required (positional argument or --data)"},
      {{"transfer", "--data", ""}, "data: empty hex string"},
      {{"transfer", "badf00d"}, "data: " + odd},
      {{"transfer", "00", "--data", "01"},
       "data: give it as a positional argument or --data, not both"},
      {{"transfer", "00", "--rx-length", "4194304"},
       "--rx-length 4194304 is more than one transfer carries: at most 4193280 bytes"},
      {{"read", "03"}, "length is required (positional argument or --length)"},
      {{"read", "--length", "4"}, "register is required (positional argument or --register)"},
      // The one positional argument takes the register's place.
      {{"read", "--register", "03", "4"},
       "register: give it as a positional argument or --register, not both"},
      {{"read", "03", "0x04"}, "length: \"0x04\" is not a valid number"},
      {{"read", "03", "4294967296"}, "length: \"4294967296\" is not a valid number"},
      {{"read", "zz", "4"}, "register: invalid hex \"zz\": U+007A 'z' is not a hex digit"},
      // Refused before 4 GiB of zeros are made.
      {{"read", "03", "4294967295"},
       "length: 4294967295 is more than one transfer carries: at most 4193279 bytes after a "
       "1-byte register"},
      {{"read", "0102", "4193279"},
       "length: 4193279 is more than one transfer carries: at most 4193278 bytes after a "
       "2-byte register"},
      {{"write", "zz", "--register", "yy"},
       "data: invalid hex \"zz\": U+007A 'z' is not a hex digit"},
      {{"write", "00", "--register", "yy"},
       "--register: invalid hex \"yy\": U+0079 'y' is not a hex digit"},
      {{"write", "a5", "b6"}, "accepts at most 1 arg(s), received 2"},
      {{"read", "03", "4", "5"}, "accepts at most 2 arg(s), received 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrik: " + c.err + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.calls, Calls{});
  }
  EXPECT_TRUE(bench_.cloud.calls().empty());
}

// With neither -p nor a positional peripheral, the error says where to put the peripheral, and no
// call is made.
TEST_F(SpiTest, WithoutAPeripheral) {
  auto r = bench_.run(testkit::addGroup<newSpiCommand>, {"spi", "transfer", "00"});
  EXPECT_EQ(r.err,
            "tavrik: peripheral is required: name it after \"tavrik spi\", as in: tavrik spi "
            "<peripheral> transfer\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.calls, Calls{});
}

// Going by the expected outputs, the fake device answers 5A for the first byte and then the
// registers starting at the address in the first byte sent, one further per byte. For example,
// transfer 05 with --rx-length 4 returns 5A FF 00 77: registers 5 to 7 after the 5A.
TEST_F(SpiTest, TransactionsAndOutput) {
  struct Case {
    std::string name;
    Args args;
    std::string sent;  // the one call between Open and Close
    std::string out;
  } cases[] = {
      {"transfer: as many bytes back as sent",
       {"transfer", "0x00 01 02"},
       onH1("Transfer", R"(mosi_data: "\000\001\002")"),
       "5A 00 11\n"},
      {"transfer with --data, raw",
       {"transfer", "--data", "0304", "--format", "raw"},
       onH1("Transfer", R"(mosi_data: "\003\004")"),
       std::string("\x5a\x33", 2)},
      {"--rx-length pads the bytes sent",
       {"transfer", "05", "--rx-length", "4"},
       onH1("Transfer", R"(mosi_data: "\005\000\000\000")"),
       "5A FF 00 77\n"},
      {"--rx-length cuts the reply",
       {"transfer", "0001020304", "--rx-length", "2"},
       onH1("Transfer", R"(mosi_data: "\000\001\002\003\004")"),
       "5A 00\n"},
      {"a format other than raw is hex",
       {"transfer", "00", "--format", "RAW"},
       onH1("Transfer", R"(mosi_data: "\000")"),
       "5A\n"},
      {"read: register, then zeros; the register's byte dropped",
       {"read", "03", "4"},
       onH1("Transfer", R"(mosi_data: "\003\000\000\000\000")"),
       "33 44 FF 00\n"},
      {"read by flags",
       {"read", "--register", "0x03", "--length", "4"},
       onH1("Transfer", R"(mosi_data: "\003\000\000\000\000")"),
       "33 44 FF 00\n"},
      {"read: a positional register and --length",
       {"read", "03", "--length", "2"},
       onH1("Transfer", R"(mosi_data: "\003\000\000")"),
       "33 44\n"},
      {"read of no bytes prints what came with the register",
       {"read", "03", "0"},
       onH1("Transfer", R"(mosi_data: "\003")"),
       "5A\n"},
      {"read: a two-byte register drops two bytes",
       {"read", "0102", "2"},
       onH1("Transfer", R"(mosi_data: "\001\002\000\000")"),
       "22 33\n"},
      {"read, raw: the bytes alone, 0x00 and 0xFF included",
       {"read", "04", "3", "--format", "raw"},
       onH1("Transfer", R"(mosi_data: "\004\000\000\000")"),
       std::string("\x44\xff\x00", 3)},
      {"write with a register",
       {"write", "ff0a", "--register", "01"},
       onH1("Write", R"(data: "\001\377\n")"),
       "3 bytes written\n"},
      {"write: a register of blanks adds nothing",
       {"write", "--data", "a5b6", "--register", "  "},
       onH1("Write", R"(data: "\245\266")"),
       "2 bytes written\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    // Each verb makes exactly three calls: Open, its one call, and Close.
    EXPECT_EQ(r.calls, (Calls{kOpen, c.sent, kClose}));
  }
  // The write with register 01 left FF and 0A in registers 1 and 2, and register 0 is still 00.
  EXPECT_EQ(spi_.registers(kBus).substr(0, 3), std::string("\x00\xff\x0a", 3));
  // No session is left open after all the cases.
  EXPECT_TRUE(bench_.station.openHandles().empty());
}

// Station-side failures of the verb's call. The user line carries the status text, --debug adds
// the wrapped error, and the session is still closed.
TEST_F(SpiTest, StationFailures) {
  const grpc::Status offline(grpc::StatusCode::UNAVAILABLE, "appliance not connected");
  struct Case {
    std::string name;
    std::string failing;
    grpc::Status status;
    Args args;
    std::string err;
  } cases[] = {
      {"transfer refused",
       "Transfer",
       grpc::Status(grpc::StatusCode::INTERNAL, "ERROR_CODE_TRANSFER_FAILED: bus stuck"),
       {"transfer", "00"},
       "tavrik: ERROR_CODE_TRANSFER_FAILED: bus stuck\n"
       "tavrik: debug: SpiService.Transfer: rpc error: code = Internal desc = "
       "ERROR_CODE_TRANSFER_FAILED: bus stuck\n"},
      {"the Station went offline",
       "Write",
       offline,
       {"write", "00"},
       "tavrik: cannot reach the station — it is offline\n"
       "tavrik: debug: SpiService.Write: rpc error: code = Unavailable desc = appliance not "
       "connected\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure is cleared right after the run so it cannot carry into the next case.
    spi_.fail(c.failing, c.status);
    Args args = c.args;
    args.push_back("--debug");
    auto r = run(args);
    spi_.fail(c.failing, grpc::Status::OK);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    // Open, the failing call and Close: three calls, with Close last.
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls.back(), kClose);
  }
}

// With writes limited to 2 bytes, a 3-byte payload must end in an error naming both counts.
TEST_F(SpiTest, AShortWriteFails) {
  spi_.limitWrites(2);
  auto r = run({"write", "ff0a", "--register", "01"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: only 2 of 3 bytes were written\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.calls, (Calls{kOpen, onH1("Write", R"(data: "\001\377\n")"), kClose}));
}

// When Open itself fails there is no handle, so the log holds only Open and no Close. The error
// names the station lab-3.
TEST_F(SpiTest, AnOfflineStationAtOpen) {
  bench_.station.failOpen(grpc::Status(grpc::StatusCode::UNAVAILABLE, "tunnel not ready"));
  auto r = run({"read", "03", "1"});
  EXPECT_EQ(r.err, "tavrik: cannot open the peripheral — the station \"lab-3\" is offline\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.calls, (Calls{kOpen}));
}

// holdCall runs the callback while the Transfer is in flight, interrupting the CLI. The call ends
// as CANCELLED, yet Close is still sent and no handle stays open.
TEST_F(SpiTest, CtrlCCancelsTheCallAndClosesTheSession) {
  testkit::holdCall(bench_.station, "/tavrik.appliance.v1.SpiService/Transfer",
                    [this] { bench_.cli().interrupt(); });
  auto r = run({"transfer", "00"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: CANCELLED\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.calls, (Calls{kOpen, onH1("Transfer", R"(mosi_data: "\000")"), kClose}));
  EXPECT_TRUE(bench_.station.openHandles().empty());
}

}  // namespace
}  // namespace tavrik
