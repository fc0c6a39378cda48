// The wifi verbs run in-process against a fake Station's radio, reached
// through the fake cloud: command lines refused before any call, then each
// verb's calls and its text and JSON output, and where the key comes from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "testing/fake_motion.h"
#include "testing/process.h"
#include "testing/station_bench.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// The peripheral every case names with -p; the fixture installs its radio under this name.
constexpr char kRadio[] = "radio.wifi0";
constexpr char kKey[] = "correct horse";
// kOpen and kClose are the bench's records of opening the radio and closing handle h1, which
// bracket every run that reaches the Station.
const std::string kOpen = R"(Open location: "radio.wifi0")";
const std::string kClose = R"(Close handle { id: "h1" })";
// Full gRPC method path, used to swap in a Connect handler of a test's own.
constexpr char kConnectMethod[] = "/tavrik.appliance.v1.NetworkService/Connect";

// A call record on handle h1, with request fields appended when given, as in: Scan handle { id:
// "h1" } timeout_ms: 2500.
std::string onH1(const std::string& call, const std::string& fields = "") {
  return call + R"( handle { id: "h1" })" + (fields.empty() ? "" : " " + fields);
}

// The verb's words after "wifi -p radio.wifi0".
Args onRadio(const Args& words) {
  Args args = {"wifi", "-p", kRadio};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

// Expected table text: the header, then one "─" per byte of the header, which is ASCII, then each
// row on its own line.
std::string table(const std::vector<std::string>& lines) {
  std::string out = lines[0] + "\n";
  for (size_t i = 0; i < lines[0].size(); ++i) out += "─";
  out += "\n";
  for (size_t i = 1; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// One expected run: the verb words, the Station calls recorded in order, standard output and
// standard error.
struct Case {
  std::string name;
  Args args;
  Calls calls;
  std::string out;
  std::string err;
};

class WifiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::WifiRadio radio;
    // A WPA2 network that takes kKey, a hidden one with no SSID and an open one; the fractional
    // signals show rounding in text and the exact value in JSON.
    radio.inRange = {testkit::accessPoint("unit-ap", "aa:bb:cc:dd:ee:01", -47.6, kKey),
                     testkit::accessPoint("", "aa:bb:cc:dd:ee:02", -80),
                     testkit::accessPoint("guest", "aa:bb:cc:dd:ee:03", -61.4)};
    // 90000 seconds prints as 25h0m0s; tx_bytes and power save are set so the link output shows a
    // nonzero counter and a named mode.
    radio.link.set_connected_time_seconds(90000);
    radio.link.set_tx_bytes(1200);
    radio.link.set_power_save(ap::WIFI_POWER_SAVE_ON);
    wifi_.add(kRadio, radio);
  }

  // Runs the wifi group alone in-process on the bench, giving back output, status and the recorded
  // calls.
  testkit::BenchRun run(const Args& args) {
    return bench_.run(testkit::addGroup<newWifiCommand>, args);
  }

  // Cases share the fixture, so what an earlier case's connect or disconnect leaves is what the
  // next case sees.
  void expectRuns(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = run(onRadio(c.args));
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      // Warnings and prompts go to standard error too.
      EXPECT_EQ(r.status, c.err.find("tavrik: ") == std::string::npos ? 0 : 1);
      EXPECT_EQ(r.calls, c.calls);
      EXPECT_TRUE(bench_.station.openHandles().empty()) << "every session closed";
    }
  }

  // A key file of that mode in a fresh folder.
  std::string keyFile(const std::string& contents, mode_t mode) {
    // A counter gives each file its own name, so no two cases share a key file.
    const std::string path = dir_.path() + "/key" + std::to_string(++files_);
    // The stream is a temporary, closed and flushed at the end of this statement, before chmod
    // runs.
    std::ofstream(path) << contents;
    // Set after writing, so the file has exactly the mode asked for, whatever the umask did at
    // creation.
    chmod(path.c_str(), mode);
    return path;
  }

  testkit::StationBench bench_;
  testkit::FakeWifi wifi_{bench_.station};
  testing_support::TempDir dir_;
  int files_ = 0;
};

// Each refusal happens before a session opens: no Station call and no cloud call.
TEST_F(WifiTest, BadInputIsRefusedBeforeAnyCall) {
  // A file holding only a newline, private so no mode warning mixes into the expected error.
  const std::string empty = keyFile("\n", 0600);
  // Among them: the SSID is checked before the key, so "--psk x" without --ssid reads as the
  // missing SSID; a directory opens but fails on its first read with "Is a directory"; a tab in
  // the key is a control character; a lone 0xE9 is not UTF-8, in SSID and key alike.
  struct Mistake {
    Args args;
    std::string err;
  } cases[] = {
      {{"wifi", "scan"},
       "tavrik: peripheral is required: name it after \"tavrik wifi\", as in: tavrik wifi "
       "<peripheral> scan\n"},
      {onRadio({"connect"}), "tavrik: --ssid is required\n"},
      {onRadio({"connect", "--psk", "x"}), "tavrik: --ssid is required\n"},
      {onRadio({"connect", "--ssid", std::string(33, 'a')}),
       "tavrik: --ssid \"" + std::string(33, 'a') +
           "\" is 33 bytes long; an SSID has at most 32\n"},
      {onRadio({"connect", "--ssid", "unit-ap\n"}),
       "tavrik: --ssid \"unit-ap\\n\" holds control characters or bytes that are not UTF-8\n"},
      {onRadio({"connect", "--ssid", "caf\xe9"}),
       "tavrik: --ssid \"caf\\xe9\" holds control characters or bytes that are not UTF-8\n"},
      {onRadio({"scan", "--format", "yaml"}),
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {onRadio({"link", "--format", "JSON"}),
       "tavrik: unknown --format \"JSON\" (want text or json)\n"},
      {onRadio({"scan", "--timeout=-1s"}),
       "tavrik: --timeout -1s is negative: give a time-out of 0 or more\n"},
      {onRadio({"scan", "--timeout", "500us"}),
       "tavrik: --timeout 500µs is under a millisecond: the Station counts whole milliseconds\n"},
      {onRadio({"connect", "--ssid", "unit-ap", "--timeout", "1200h"}),
       "tavrik: --timeout 1200h0m0s is too long: the most is 1193h2m47.295s\n"},
      {onRadio({"connect", "--ssid", "unit-ap", "--psk", "x", "--psk-file", empty}),
       "tavrik: if any flags in the group [psk psk-file] are set none of the others can be; "
       "[psk psk-file] were all set\n"},
      {onRadio({"connect", "--ssid", "unit-ap", "--psk", "-"}),
       "tavrik: --psk -: no pre-shared key on standard input\n"},
      {onRadio({"connect", "--ssid", "unit-ap", "--psk-file", empty}),
       "tavrik: --psk-file: no pre-shared key in \"" + empty + "\"\n"},
      {onRadio({"connect", "--ssid", "unit-ap", "--psk-file", dir_.path() + "/none"}),
       "tavrik: --psk-file: cannot read \"" + dir_.path() + "/none\": No such file or directory\n"},
      {onRadio({"connect", "--ssid", "unit-ap", "--psk-file", dir_.path()}),
       "tavrik: --psk-file: cannot read \"" + dir_.path() + "\": Is a directory\n"},
      {onRadio({"connect", "--ssid", "unit-ap", "--psk", "tab\there"}),
       "tavrik: the pre-shared key holds a control character\n"},
      {onRadio({"connect", "--ssid", "unit-ap", "--psk", "caf\xe9"}),
       "tavrik: the pre-shared key is not UTF-8 text\n"},
      {onRadio({"scan", "all"}), "tavrik: unknown command \"all\" for \"tavrik wifi scan\"\n"},
      {onRadio({"connect", "unit-ap"}),
       "tavrik: unknown command \"unit-ap\" for \"tavrik wifi connect\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.calls, Calls{});
  }
  // Not even the cloud is called, so none of these refusals leaves the process.
  EXPECT_TRUE(bench_.cloud.calls().empty());
}

TEST_F(WifiTest, Scan) {
  // 2.5009s is sent as 2500, the fraction below a millisecond dropped; -47.6 dBm prints as -48 and
  // -61.4 as -61, and the hidden network is left out of the table.
  expectRuns({
      {"named networks in the Station's order; the time-out in whole milliseconds",
       {"scan", "--timeout", "2.5009s"},
       {kOpen, onH1("Scan", "timeout_ms: 2500"), kClose},
       table({" SSID     BSSID              CHAN  SIGNAL   SECURITY ",
              " unit-ap  aa:bb:cc:dd:ee:01  6     -48 dBm  WPA2-PSK ",
              " guest    aa:bb:cc:dd:ee:03  6     -61 dBm  open     "})},
  });

  testkit::WifiRadio hidden;
  hidden.inRange = {testkit::accessPoint("", "aa:bb:cc:dd:ee:02", -80)};
  // Adding under the same name replaces the radio, leaving only the hidden network in range.
  wifi_.add(kRadio, hidden);
  expectRuns({
      {"only hidden networks", {"scan"}, {kOpen, onH1("Scan"), kClose}, "No networks found.\n"},
      {"JSON keeps them, every field present",
       {"scan", "--format", "json"},
       {kOpen, onH1("Scan"), kClose},
       R"({
  "results": [
    {
      "bssid": "aa:bb:cc:dd:ee:02",
      "ssid": "",
      "frequencyMhz": 2437,
      "channel": 6,
      "signalDbm": -80,
      "security": "open",
      "keyMgmt": [],
      "pairwiseCiphers": []
    }
  ]
}
)"},
  });

  // From here every Scan fails; the user's line is the status message alone, with no "scan: "
  // prefix.
  wifi_.fail("Scan", grpc::Status(grpc::StatusCode::UNAVAILABLE, "ERROR_CODE_WIFI_SCAN_BUSY"));
  expectRuns({{"the Station's refusal",
               {"scan"},
               {kOpen, onH1("Scan"), kClose},
               "",
               "tavrik: ERROR_CODE_WIFI_SCAN_BUSY\n"}});
}

TEST_F(WifiTest, ConnectDisconnectAndLink) {
  // 30s travels as timeout_ms 30000; the wrong-key case gives no --timeout, so its recorded
  // request shows no timeout_ms.
  const std::string connect =
      onH1("Connect", R"(ssid: "unit-ap" psk: "correct horse" timeout_ms: 30000)");
  // These run in this order on one radio: idle link, a refused key, a join, the link it made, two
  // disconnects, then a join of the open network.
  expectRuns({
      {"idle", {"link"}, {kOpen, onH1("GetWifiLinkStats"), kClose}, "Not associated.\n"},
      {"a wrong key",
       {"connect", "--ssid", "unit-ap", "--psk", "wrong horse"},
       {kOpen, onH1("Connect", R"(ssid: "unit-ap" psk: "wrong horse")"), kClose},
       "",
       "tavrik: ERROR_CODE_WIFI_ASSOC_FAILED: the access point refused the key\n"},
      {"joined",
       {"connect", "--ssid", "unit-ap", "--psk", kKey, "--timeout", "30s"},
       {kOpen, connect, kClose},
       "Associated with \"unit-ap\" (aa:bb:cc:dd:ee:01, -48 dBm).\n"
       "Address 192.168.4.23/24 on wlan0.\n"},
      {"the link",
       {"link"},
       {kOpen, onH1("GetWifiLinkStats"), kClose},
       "SSID      unit-ap (aa:bb:cc:dd:ee:01)\n"
       "Frequency 2437 MHz\n"
       "Signal    -48 dBm\n"
       "TX rate   unknown\n"
       "RX rate   unknown\n"
       "TX        1200 bytes, 0 packets, 0 retries, 0 failed\n"
       "RX        0 bytes, 0 packets, 0 dropped\n"
       "Connected 25h0m0s\n"
       "Pwr save  on\n"},
      {"the link as JSON: counters as text, zeros present, no rates",
       {"link", "--format", "json"},
       {kOpen, onH1("GetWifiLinkStats"), kClose},
       R"({
  "connected": true,
  "stats": {
    "ssid": "unit-ap",
    "bssid": "aa:bb:cc:dd:ee:01",
    "frequencyMhz": 2437,
    "signalDbm": -47.6,
    "signalDbmPerChain": [],
    "txRetries": "0",
    "txFailed": "0",
    "rxDropMisc": "0",
    "txBytes": "1200",
    "rxBytes": "0",
    "txPackets": "0",
    "rxPackets": "0",
    "connectedTimeSeconds": 90000,
    "powerSave": "WIFI_POWER_SAVE_ON"
  }
}
)"},
      {"dropped", {"disconnect"}, {kOpen, onH1("Disconnect"), kClose}, "Disconnected.\n"},
      {"again", {"disconnect"}, {kOpen, onH1("Disconnect"), kClose}, "Already disconnected.\n"},
      {"again as JSON",
       {"disconnect", "--format=json"},
       {kOpen, onH1("Disconnect"), kClose},
       "{\n  \"wasConnected\": false\n}\n"},
      {"an open network as JSON",
       {"connect", "--ssid", "guest", "--format", "json"},
       {kOpen, onH1("Connect", R"(ssid: "guest")"), kClose},
       R"({
  "network": {
    "interfaceName": "wlan0",
    "macAddress": "02:00:00:00:00:01",
    "linkUp": true,
    "mode": "wifi-sta",
    "ipAddress": "192.168.4.23",
    "subnet": "192.168.4.23/24",
    "natMasqEnabled": false,
    "leases": [],
    "gateway": "192.168.4.1",
    "dnsServers": [],
    "routeTable": 0,
    "isBridge": false,
    "bridgeMembers": [],
    "networkNamespace": ""
  },
  "bssid": "aa:bb:cc:dd:ee:03",
  "signalDbm": -61.4
}
)"},
  });
  // The last connect left the radio joined to the open network.
  EXPECT_EQ(wifi_.radio(kRadio).joined, "guest");
}

TEST_F(WifiTest, TheKeyFromStandardInputOrAFile) {
  const std::string connect = onH1("Connect", R"(ssid: "unit-ap" psk: "correct horse")");
  const std::string joined =
      "Associated with \"unit-ap\" (aa:bb:cc:dd:ee:01, -48 dBm).\n"
      "Address 192.168.4.23/24 on wlan0.\n";
  // A CRLF ending: the CR is stripped, and the second line is never read.
  bench_.cli().input = "correct horse\r\nmore\n";
  expectRuns({{"the first line of standard input",
               {"connect", "--ssid", "unit-ap", "--psk", "-"},
               {kOpen, connect, kClose},
               joined}});

  // secret has a second line that is ignored; shared has no newline, so its key ends at end of
  // file, and mode 0644 lets others read it, which brings the warning.
  const std::string secret = keyFile("correct horse\nsecond line\n", 0600);
  const std::string shared = keyFile("correct horse", 0644);
  expectRuns({
      {"a private file",
       {"connect", "--ssid", "unit-ap", "--psk-file", secret},
       {kOpen, connect, kClose},
       joined},
      {"a file others can read",
       {"connect", "--ssid", "unit-ap", "--psk-file", shared},
       {kOpen, connect, kClose},
       joined,
       "warning: " + shared + " can be read by other users; keep a key file private (chmod 600)\n"},
  });

  // At a terminal: asked for, and a key typed on the command line is warned about.
  bench_.cli().stdinIsTerminal = true;
  // No newline follows the prompt in the expected error, so the run takes the branch that prompts
  // and reads env.in as a line rather than the echo-off read, which adds one.
  bench_.cli().input = "correct horse\n";
  expectRuns({
      {"asked for",
       {"connect", "--ssid", "unit-ap", "--psk", "-"},
       {kOpen, connect, kClose},
       joined,
       "Pre-shared key for \"unit-ap\": "},
      {"typed on the command line",
       {"connect", "--ssid", "unit-ap", "--psk", kKey},
       {kOpen, connect, kClose},
       joined,
       "warning: a key given with --psk shows in the process list and the shell's history; use "
       "--psk - to type it, or --psk-file\n"},
  });
}

// A key is one line of at most 1 KiB; a longer line is refused before the
// radio is opened, whatever it comes from.
TEST_F(WifiTest, TheKeyLineIsAtMost1KiB) {
  // Exactly kMaxKeyBytes; with its CR the line is 1025 bytes, which KeyLine still holds, and
  // take() strips the CR, so all 1024 bytes are sent.
  const std::string longest(1024, 'k');
  // 1025 bytes with no CR: KeyLine takes the 1025th byte, but take() finds the line over 1024 and
  // refuses it, whether a newline or end of input ends it.
  const std::string tooLong = longest + "k";
  // The 1 KiB key is sent, and the access point refuses it, since it takes only kKey.
  const std::string refused = "the access point refused the key\n";
  // The oversized second line is never read, since reading stops at the first newline.
  bench_.cli().input = longest + "\r\n" + tooLong;
  expectRuns({{"1 KiB from standard input is sent",
               {"connect", "--ssid", "unit-ap", "--psk", "-"},
               {kOpen, onH1("Connect", R"(ssid: "unit-ap" psk: ")" + longest + "\""), kClose},
               "",
               "tavrik: ERROR_CODE_WIFI_ASSOC_FAILED: " + refused}});

  const std::string file = keyFile(tooLong + "\n", 0600);
  bench_.cli().input = tooLong;
  expectRuns({
      {"a longer line of standard input",
       {"connect", "--ssid", "unit-ap", "--psk", "-"},
       {},
       "",
       "tavrik: --psk -: the pre-shared key on standard input is longer than 1 KiB\n"},
      {"a longer first line of a file",
       {"connect", "--ssid", "unit-ap", "--psk-file", file},
       {},
       "",
       "tavrik: --psk-file: the pre-shared key in \"" + file + "\" is longer than 1 KiB\n"},
  });
  // At a terminal the prompt is written first, and the refusal follows on the same line.
  bench_.cli().stdinIsTerminal = true;
  bench_.cli().input = tooLong + "\n";
  expectRuns({{"a longer line typed",
               {"connect", "--ssid", "unit-ap", "--psk", "-"},
               {},
               "",
               "Pre-shared key for \"unit-ap\": tavrik: --psk -: the pre-shared key on standard "
               "input is longer than 1 KiB\n"}});
}

TEST_F(WifiTest, AKeyTheStationQuotesBackIsNotShown) {
  // A Station handler that puts the key it received into its failure message.
  bench_.station.onUnary<ap::WifiConnectRequest, ap::WifiConnectResponse>(
      kConnectMethod, [](const auto& req, auto*, const auto&) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "ERROR_CODE_WIFI_ASSOC_FAILED: psk=" + req.psk() + " rejected");
      });
  // --debug prints the full wrapped error too, so both the user's line and the debug line must
  // come out masked.
  auto r = run(onRadio({"connect", "--ssid", "unit-ap", "--psk", kKey, "--debug"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tavrik: ERROR_CODE_WIFI_ASSOC_FAILED: psk=[key] rejected\n"
            "tavrik: debug: connect: rpc error: code = FailedPrecondition desc = "
            "ERROR_CODE_WIFI_ASSOC_FAILED: psk=[key] rejected\n");
  // The key appears nowhere in standard error.
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
}

TEST_F(WifiTest, RepliesWithFieldsLeftOut) {
  // An OK reply with every field left out: no BSSID, no signal, no network.
  bench_.station.onUnary<ap::WifiConnectRequest, ap::WifiConnectResponse>(
      kConnectMethod, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  // With no BSSID the association line ends after the quoted SSID and no address line follows;
  // text output escapes the quotes and keeps é, the recorded request shows é as octal bytes, and
  // the JSON shows bssid and signalDbm at zero but no network object, which was never set.
  expectRuns({
      {"no BSSID and no address",
       {"connect", "--ssid", "caf\xc3\xa9 \"5G\""},
       {kOpen, onH1("Connect", R"(ssid: "caf\303\251 \"5G\"")"), kClose},
       "Associated with \"café \\\"5G\\\"\".\n"},
      {"JSON of an empty reply",
       {"connect", "--ssid", "x", "--format", "json"},
       {kOpen, onH1("Connect", R"(ssid: "x")"), kClose},
       "{\n  \"bssid\": \"\",\n  \"signalDbm\": 0\n}\n"},
  });
}

}  // namespace
}  // namespace tavrik
