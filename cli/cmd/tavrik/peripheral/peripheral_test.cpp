// The peripheral group's verbs run in-process: command lines refused before
// any call, and runs against the fake cloud and Station with the calls they
// make and what they print.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/peripheral/station_test_fixture.h"
#include "tavrik/appliance/v1/network.pb.h"
#include "tavrik/appliance/v1/peripheral.pb.h"

namespace tavrik::periphtest {
namespace {

namespace ap = tavrik::appliance::v1;
namespace v1 = tavrik::v1;

// Full method paths: handlers are registered under them, and callsTo looks recorded calls up by
// them.
constexpr char kListPeripherals[] = "/tavrik.appliance.v1.PeripheralService/ListPeripherals";
constexpr char kRefreshPeripherals[] = "/tavrik.appliance.v1.PeripheralService/RefreshPeripherals";
constexpr char kActivateConfig[] = "/tavrik.appliance.v1.PeripheralService/ActivateConfig";
constexpr char kActivateSetup[] = "/tavrik.appliance.v1.PeripheralService/ActivateSetup";
constexpr char kGetConfig[] = "/tavrik.appliance.v1.PeripheralService/GetConfig";
constexpr char kGetStatus[] = "/tavrik.appliance.v1.NetworkService/GetStatus";
constexpr char kRefreshConfig[] = "/tavrik.v1.AdminService/RefreshPeripheralConfig";
constexpr char kDeployConfig[] = "/tavrik.v1.AdminService/DeployPeripheralConfig";
constexpr char kWatch[] = "/tavrik.v1.AdminService/WatchPeripheralActivity";

// The refusal a Station gives when its tunnel is down. The expected errors show the program
// rewriting it as "the station "lab-3" is offline", naming the Station by name, not by id.
const grpc::Status kOffline(grpc::StatusCode::UNAVAILABLE, "station st-1: tunnel not ready");

class PeripheralTest : public StationFixture {
 protected:
  // Only the peripheral group sits on the root, so every command line starts with "peripheral".
  void addGroups(cmdline::Command& root) override { root.add(newPeripheralCommand()); }
};

// ---- list, refresh

ap::PeripheralEntry entry(const std::string& peripheral, const std::string& location,
                          const std::string& name, ap::PeripheralState state) {
  // Builds one inventory row. It has no descriptor, so its HWADDR and TRANSPORT cells print as
  // "-".
  ap::PeripheralEntry e;
  e.set_peripheral(peripheral);
  e.set_location(location);
  e.set_name(name);
  e.mutable_status()->set_state(state);
  return e;
}

// One present USB GPIO device and one absent, unnamed radio. The radio shows as "(unnamed)" and
// "missing". The USB ids print as four zero-padded hex digits, so 0x403 and 0x6014 become
// usb:0403:6014.
std::vector<ap::PeripheralEntry> inventory() {
  auto gpio = entry("dut_io", "dut_io.gpio0", "dut-io", ap::PERIPHERAL_STATE_PRESENT);
  gpio.mutable_descriptor()->set_transport(ap::TRANSPORT_TYPE_USB);
  gpio.mutable_descriptor()->mutable_usb()->set_vid(0x403);
  gpio.mutable_descriptor()->mutable_usb()->set_pid(0x6014);
  return {gpio, entry("radio", "radio.wifi0", "", ap::PERIPHERAL_STATE_ABSENT)};
}

class PeripheralList : public PeripheralTest {
 protected:
  // List and Refresh share a single answer, so refresh prints the same table as list. The handler
  // fills the response first and then returns the refusal, so a refused call still carries the
  // entries.
  void serve(std::vector<ap::PeripheralEntry> entries, grpc::Status refusal = grpc::Status::OK) {
    auto answer = [entries, refusal](const auto&, auto* resp, const auto&) {
      for (const auto& e : entries) *resp->add_peripherals() = e;
      return refusal;
    };
    station_.onUnary<ap::ListPeripheralsRequest, ap::ListPeripheralsResponse>(kListPeripherals,
                                                                              answer);
    station_.onUnary<ap::RefreshPeripheralsRequest, ap::RefreshPeripheralsResponse>(
        kRefreshPeripherals, answer);
  }
};

// Each location prints as the peripheral with the rest of its location in brackets, so
// dut_io.gpio0 becomes dut_io[.gpio0]. Each column is as wide as its widest cell, with one space
// on each side.
const std::string kInventoryTable =
    " LOCATION        HWADDR         NAME       TRANSPORT  STATUS  \n"
    "──────────────────────────────────────────────────────────────\n"
    " dut_io[.gpio0]  usb:0403:6014  dut-io     usb        present \n"
    " radio[.wifi0]   -              (unnamed)  -          missing \n";

TEST_F(PeripheralList, Runs) {
  // Fields left out of a case default to the full inventory, an OK status and exit 0. The cases
  // show these rules. --show-missing=false drops include_absent from the request, and the NAME
  // column shrinks once "(unnamed)" is gone. Only unused entries give "to display", while no
  // entries at all gives "configured". LAB-3 matches lab-3 after a ListAppliances lookup.
  struct Case {
    std::string name;
    std::vector<ap::PeripheralEntry> entries = inventory();
    grpc::Status refusal;
    Args args;
    Calls calls;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "missing hardware is listed by default",
       .args = {"peripheral", "list"},
       .calls = {"ListPeripherals include_absent: true"},
       .out = kInventoryTable},
      {.name = "--show-missing=false asks for present hardware only",
       .args = {"peripheral", "list", "--show-missing=false"},
       .calls = {"ListPeripherals"},
       .out = " LOCATION        HWADDR         NAME    TRANSPORT  STATUS  \n"
              "───────────────────────────────────────────────────────────\n"
              " dut_io[.gpio0]  usb:0403:6014  dut-io  usb        present \n"},
      {.name = "nothing present to show",
       .entries = {entry("radio", "radio.wifi0", "", ap::PERIPHERAL_STATE_UNUSED)},
       .args = {"peripheral", "list", "--show-missing=false"},
       .calls = {"ListPeripherals"},
       .out = "No peripherals to display on lab-3.\n"},
      {.name = "an empty inventory, on a Station named by --station",
       .entries = {},
       .args = {"peripheral", "list", "--station", "LAB-3"},
       .calls = {"ListAppliances", "ListPeripherals include_absent: true"},
       .out = "No peripherals configured on lab-3.\n"},
      {.name = "refresh lists everything after its notice",
       .args = {"peripheral", "refresh"},
       .calls = {"RefreshPeripherals"},
       .out = "Peripheral refresh complete.\n" + kInventoryTable},
      {.name = "an offline Station",
       .refusal = kOffline,
       .args = {"peripheral", "list"},
       .calls = {"ListPeripherals include_absent: true"},
       .err = "tavrik: cannot list peripherals — the station \"lab-3\" is offline\n",
       .status = 1},
      {.name = "an offline Station, refreshing",
       .refusal = kOffline,
       .args = {"peripheral", "refresh"},
       .calls = {"RefreshPeripherals"},
       .err = "tavrik: cannot refresh peripherals — the station \"lab-3\" is offline\n",
       .status = 1},
      {.name = "another refusal reads as the Station's message",
       .refusal = grpc::Status(grpc::StatusCode::INTERNAL, "inventory locked"),
       .args = {"peripheral", "list"},
       .calls = {"ListPeripherals include_absent: true"},
       .err = "tavrik: inventory locked\n",
       .status = 1},
  };
  // Each case registers fresh handlers and then checks the calls, both outputs and the exit
  // status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.entries, c.refusal);
    expectRun(c);
  }
  // ListPeripherals goes through the cloud, which records the Station's id in the x-appliance-id
  // metadata. No session is opened for a plain inventory read.
  auto listed = cloud_.callsTo(kListPeripherals);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back().info.meta("x-appliance-id"), kStationID);
  EXPECT_TRUE(station_.sessions().empty()) << "the inventory needs no session";
}

// Inside a run the program asks the controller directly. --station lab-9 is neither looked up nor
// refused, and the message speaks of "this station".
TEST_F(PeripheralList, InsideARunTheControllerIsAskedStraight) {
  useEndpoint();
  serve({});
  expectRun({"peripheral", "list", "--station", "lab-9"}, {},
            "No peripherals configured on this station.\n", "", 0);
  // Exactly one ListPeripherals reaches the station.
  EXPECT_EQ(station_.callsTo(kListPeripherals).size(), 1u);
}

// ---- config, config-set

class PeripheralConfig : public PeripheralTest {
 protected:
  void SetUp() override {
    PeripheralTest::SetUp();
    // Every PeripheralConfig test starts with a one-peripheral YAML served for both reading and
    // deploying.
    serve("peripherals:\n  - name: dut_io\n");
  }
  // Refresh answers with the given text. Deploy echoes back the text it was sent, plus a fixed
  // synced_at. Both fill their response first and then return the refusal.
  void serve(const std::string& yaml, grpc::Status refusal = grpc::Status::OK) {
    cloud_.onUnary<v1::RefreshPeripheralConfigRequest, v1::RefreshPeripheralConfigResponse>(
        kRefreshConfig, [yaml, refusal](const auto&, auto* resp, const auto&) {
          resp->set_yaml_content(yaml);
          return refusal;
        });
    cloud_.onUnary<v1::DeployPeripheralConfigRequest, v1::DeployPeripheralConfigResponse>(
        kDeployConfig, [refusal](const auto& req, auto* resp, const auto&) {
          resp->set_yaml_content(req.yaml_content());
          resp->mutable_synced_at()->set_seconds(1767225600);
          return refusal;
        });
  }
  // Writes content byte for byte under the config directory and returns the path. The unnamed
  // ofstream is closed at the end of the statement, so the file is complete before it is used.
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = cli().configDir() + "/" + name;
    // Binary mode keeps the bytes as given, with no line-ending change.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

// The cases show how the text is printed. A missing last line break is added, and an empty text
// prints as one empty line. A --format other than json prints the text as is, and JSON leaves out
// empty fields, so an empty text is {}.
TEST_F(PeripheralConfig, Show) {
  struct Case {
    std::string name;
    std::string yaml;
    Args args;
    std::string out;
  } cases[] = {
      {"a text without its last line break gets one", "a: 1", {"peripheral", "config"}, "a: 1\n"},
      {"a text with one gets none", "a: 1\n", {"peripheral", "config"}, "a: 1\n"},
      {"an empty text is an empty line", "", {"peripheral", "config"}, "\n"},
      {"any other --format shows the file",
       "a: 1\n",
       {"peripheral", "config", "--format", "yaml"},
       "a: 1\n"},
      {"JSON leaves out what is unset or empty",
       "",
       {"peripheral", "config", "--format", "json"},
       "{}\n"},
      {"JSON of a file",
       "a: 1\n",
       {"peripheral", "config", "--format", "json"},
       "{\n  \"yamlContent\": \"a: 1\\n\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.yaml);
    // Each case makes exactly one RefreshPeripheralConfig call for st-1. There is no
    // ListAppliances, because the selected Station is used as is.
    expectRun(c.args, {R"(RefreshPeripheralConfig station_id: "st-1")"}, c.out, "", 0);
  }
}

TEST_F(PeripheralConfig, TheFileIsEscapedOnATerminalOnly) {
  // The text holds a raw ESC sequence and a BEL, plus a carriage return and a tab.
  serve("name: \"\x1b]0;owned\a\"\r\nb:\tc\n");
  // A terminal with no colour. Escaping follows from being a terminal, not from the colour level:
  // ESC and BEL are shown as \x1b and \a, while \r\n and \t stay raw.
  cli().term = TerminalInfo{true, 80, ColourLevel::None};
  EXPECT_EQ(run({"peripheral", "config"}).out, "name: \"\\x1b]0;owned\\a\"\r\nb:\tc\n");
  // A default TerminalInfo is not a terminal, so the text goes out byte for byte.
  cli().term = TerminalInfo{};
  EXPECT_EQ(run({"peripheral", "config"}).out, "name: \"\x1b]0;owned\a\"\r\nb:\tc\n");
}

TEST_F(PeripheralConfig, Deploy) {
  const std::string good = file("good.yaml", "peripherals:\n  - name: dut_io\n");
  const std::string empty = file("empty.yaml", "");
  const std::string bad = file("bad.yaml", "peripherals:\n  - name: dut_io\n    kind: [gpio\n");
  // Two bytes of "# " plus (1 << 20) - 1 x's makes 1048577 bytes, one byte past 1 MiB. It is still
  // a valid YAML comment, so only its size is refused.
  const std::string tooLong = file("long.yaml", "# " + std::string((1 << 20) - 1, 'x'));
  struct Case {
    std::string name;
    Args args;
    Calls calls;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "the Station by its id, even when named",
       .args = {"peripheral", "config-set", good, "--station", "lab-3"},
       .calls =
           {"ListAppliances",
            R"(DeployPeripheralConfig station_id: "st-1" yaml_content: "peripherals:\n  - name: dut_io\n")"},
       .out = "Deployed peripherals.yaml to st-1 (reloaded in place).\n"},
      {.name = "an empty file is an empty text",
       .args = {"peripheral", "config-set", empty},
       .calls = {R"(DeployPeripheralConfig station_id: "st-1")"},
       .out = "Deployed peripherals.yaml to st-1 (reloaded in place).\n"},
      {.name = "JSON of the reply, defaults left out",
       .args = {"peripheral", "config-set", empty, "--format", "json"},
       .calls = {R"(DeployPeripheralConfig station_id: "st-1")"},
       .out = "{\n  \"syncedAt\": \"2026-01-01T00:00:00Z\"\n}\n"},
      {.name = "a file that is not there",
       .args = {"peripheral", "config-set", "/nonexistent/p.yaml"},
       .err = "tavrik: read config \"/nonexistent/p.yaml\": open /nonexistent/p.yaml: no such "
              "file or directory\n",
       .status = 1},
      {.name = "a file that is not YAML names its line",
       .args = {"peripheral", "config-set", bad},
       .err = "tavrik: \"" + bad +
              "\" is not valid YAML (line 4, column 1: end of sequence flow not found); nothing "
              "was deployed\n",
       .status = 1},
      {.name = "a directory",
       .args = {"peripheral", "config-set", cli().configDir()},
       .err = "tavrik: read config \"" + cli().configDir() + "\": read " + cli().configDir() +
              ": is a directory\n",
       .status = 1},
      {.name = "a file past 1 MiB, though YAML, is not sent",
       .args = {"peripheral", "config-set", tooLong},
       .err = "tavrik: read config \"" + tooLong + "\": longer than 1 MiB\n",
       .status = 1},
  };
  // expectRun takes the whole case: its args, calls, outputs and status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(c);
  }
}

TEST_F(PeripheralConfig, WhichStation) {
  struct Case {
    std::string name;
    // Runs before its case, to change which Station is selected or how the program is reached.
    std::function<void()> arrange;
    Args args;
    Calls calls;
    std::string err;
  } cases[] = {
      {"none selected",
       [this] { unselect(); },
       {"peripheral", "config"},
       {},
       "tavrik: no station selected: use --station or run 'tavrik station use'\n"},
      {"a --station that names none says so",
       [] {},
       {"peripheral", "config", "--station", "lab-9"},
       {"ListAppliances"},
       "tavrik: station \"lab-9\" not found — run 'tavrik station list' to see available "
       "stations\n"},
      {"none is resolved inside a run",
       [this] { useEndpoint(); },
       {"peripheral", "config", "--station", "lab-3"},
       {},
       "tavrik: no station selected: use --station or run 'tavrik station use'\n"},
  };
  // Each case fails with status 1, prints nothing on standard output and makes only the calls
  // listed. A case with an empty list makes no call at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    expectRun(c.args, c.calls, "", c.err, 1);
  }
}

TEST_F(PeripheralConfig, RefusalsOfTheCloud) {
  // PERMISSION_DENIED is replaced by a fixed not-authorized message, and the cloud's own "no" is
  // dropped.
  serve("", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  expectRun({"peripheral", "config"}, {R"(RefreshPeripheralConfig station_id: "st-1")"}, "",
            "tavrik: not authorized — ask an Admin of your organization for access\n", 1);
  // FAILED_PRECONDITION passes the cloud's message through. This serve also replaces the deploy
  // answer, so config-set fails the same way.
  serve("", grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "the station did not answer"));
  const std::string good = file("good.yaml", "a: 1\n");
  expectRun({"peripheral", "config-set", good},
            {R"(DeployPeripheralConfig station_id: "st-1" yaml_content: "a: 1\n")"}, "",
            "tavrik: the station did not answer\n", 1);
}

// ---- activate

TEST_F(PeripheralTest, Activate) {
  // Setup "down" answers as an offline Station, and any other setup succeeds.
  station_.onUnary<ap::ActivateSetupRequest, ap::ActivateSetupResponse>(
      kActivateSetup, [](const auto& req, auto*, const auto&) {
        return req.setup() == "down" ? kOffline : grpc::Status::OK;
      });
  station_.onUnary<ap::ActivateConfigRequest, ap::ActivateConfigResponse>(
      kActivateConfig, [](const auto& req, auto*, const auto&) {
        // Config "gone" is offline, and "nope" is NOT_FOUND, whose message the program passes
        // through verbatim.
        if (req.config() == "gone") return kOffline;
        if (req.config() == "nope") {
          return grpc::Status(grpc::StatusCode::NOT_FOUND,
                              "radio declares no config \"nope\" (ERROR_CODE_INVALID_CONFIG)");
        }
        return grpc::Status::OK;
      });
  // Any wrong argument count gives this usage error before a call is made, so those cases list no
  // calls.
  const std::string usage = "tavrik: activate takes a peripheral and a config, or --setup <name>\n";
  struct Case {
    std::string name;
    Args args;
    Calls calls;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "one argument",
       .args = {"peripheral", "activate", "radio"},
       .err = usage,
       .status = 1},
      {.name = "three arguments",
       .args = {"peripheral", "activate", "radio", "ap", "extra"},
       .err = usage,
       .status = 1},
      {.name = "a setup and a peripheral",
       .args = {"peripheral", "activate", "--setup", "testing", "radio"},
       .err = "tavrik: --setup activates a whole setup, so it takes no peripheral or config\n",
       .status = 1},
      {.name = "a setup",
       .args = {"peripheral", "activate", "--setup", "testing"},
       .calls = {R"(ActivateSetup setup: "testing")"},
       .out = "Setup \"testing\" is active.\n"},
      {.name = "a config",
       .args = {"peripheral", "activate", "radio", "ap"},
       .calls = {R"(ActivateConfig peripheral: "radio" config: "ap")"},
       .out = "radio is running config \"ap\".\n"},
      {.name = "offline, a config",
       .args = {"peripheral", "activate", "radio", "gone"},
       .calls = {R"(ActivateConfig peripheral: "radio" config: "gone")"},
       .err = "tavrik: cannot activate config gone on radio — the station \"lab-3\" is offline\n",
       .status = 1},
      {.name = "offline, a setup",
       .args = {"peripheral", "activate", "--setup", "down"},
       .calls = {R"(ActivateSetup setup: "down")"},
       .err = "tavrik: cannot activate setup down — the station \"lab-3\" is offline\n",
       .status = 1},
      {.name = "a config the Station does not know",
       .args = {"peripheral", "activate", "radio", "nope"},
       .calls = {R"(ActivateConfig peripheral: "radio" config: "nope")"},
       .err = "tavrik: radio declares no config \"nope\" (ERROR_CODE_INVALID_CONFIG)\n",
       .status = 1},
  };
  // The offline cases name what was being activated and the Station's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(c);
  }
}

// ---- info

class PeripheralInfo : public PeripheralTest {
 protected:
  // GetConfig answers config; GetStatus answers network, or fails with refusal.
  void serve(ap::PeripheralGetConfigResponse config,
             std::optional<ap::NetworkInterfaceStatus> network = std::nullopt,
             grpc::Status refusal = grpc::Status::OK) {
    // GetConfig always answers with the given config.
    station_.onUnary<ap::PeripheralGetConfigRequest, ap::PeripheralGetConfigResponse>(
        kGetConfig, [config](const auto&, auto* resp, const auto&) {
          *resp = config;
          return grpc::Status::OK;
        });
    // GetStatus leaves the network record unset when none is given, and fills the response before
    // returning the refusal.
    station_.onUnary<ap::GetNetworkStatusRequest, ap::GetNetworkStatusResponse>(
        kGetStatus, [network, refusal](const auto&, auto* resp, const auto&) {
          if (network) *resp->mutable_network() = *network;
          return refusal;
        });
  }
};

// The same USB ids as the inventory. In JSON they appear as decimals: 0x403 is 1027 and 0x6014 is
// 24596.
ap::PeripheralGetConfigResponse gpioConfig() {
  ap::PeripheralGetConfigResponse c;
  c.set_location("dut_io.gpio0");
  c.mutable_interface()->set_type(ap::PROTOCOL_TYPE_GPIO);
  c.mutable_interface()->set_max_freq_hz(1000000);
  c.mutable_interface()->add_features("edge-events");
  c.mutable_interface()->add_features("pull-up");
  c.mutable_descriptor()->set_transport(ap::TRANSPORT_TYPE_USB);
  c.mutable_descriptor()->mutable_usb()->set_vid(0x403);
  c.mutable_descriptor()->mutable_usb()->set_pid(0x6014);
  c.mutable_config()->set_name("dut-io");
  return c;
}

// Sets channel 2 on a platform device. The text view prints no Channel line for these wifi and
// ethernet interfaces, and none for hardware, since there is no USB record.
ap::PeripheralGetConfigResponse networkConfig(ap::ProtocolType type, const std::string& location) {
  ap::PeripheralGetConfigResponse c;
  c.set_location(location);
  c.mutable_interface()->set_type(type);
  c.mutable_interface()->set_channel(2);
  c.mutable_descriptor()->set_transport(ap::TRANSPORT_TYPE_PLATFORM);
  return c;
}

// The first lease has a hostname and an expiry one hour past the base second, so it prints
// 01:00:00. The second lease has neither, and prints "-" in both columns.
ap::NetworkInterfaceStatus wifiStatus() {
  ap::NetworkInterfaceStatus n;
  n.set_interface_name("wlan1");
  n.set_mac_address("02:00:00:aa:bb:cc");
  n.set_link_up(true);
  n.set_mode("wifi-ap");
  n.set_ip_address("192.168.100.1");
  n.set_subnet("192.168.100.1/24");
  n.set_nat_masq_enabled(true);
  n.add_dns_servers("1.1.1.1");
  n.add_dns_servers("9.9.9.9");
  n.set_route_table(100);
  n.set_network_namespace("dut-wifi");
  auto* l = n.add_leases();
  l->set_mac_address("02:00:00:00:00:01");
  l->set_ip_address("192.168.100.11");
  l->set_hostname("dut-0042");
  l->mutable_expires_at()->set_seconds(1767229200);
  l = n.add_leases();
  l->set_mac_address("02:00:00:00:00:02");
  l->set_ip_address("192.168.100.12");
  return n;
}

// Each info run opens a session, reads its config, adds GetStatus for wifi and ethernet, and
// closes. The fixture numbers handles h1, h2 and so on as sessions open, so the expected ids
// follow case order.
TEST_F(PeripheralInfo, TextViews) {
  ap::NetworkInterfaceStatus bridge;
  bridge.set_interface_name("br-dut");
  bridge.set_is_bridge(true);
  bridge.add_bridge_members("eth1");
  bridge.add_bridge_members("eth2");
  ap::PeripheralGetConfigResponse tty;
  tty.set_location("console.tty0");
  tty.mutable_interface()->set_type(ap::PROTOCOL_TYPE_TTY);
  tty.mutable_interface()->set_channel(3);
  ap::PeripheralGetConfigResponse channel0 = gpioConfig();
  // With no clock, features or descriptor, the Max clock, Features and Hardware lines drop out,
  // and Transport prints "-". Channel 0 still prints for GPIO, and --format xml falls back to
  // text.
  channel0.mutable_interface()->set_max_freq_hz(0);
  channel0.mutable_interface()->clear_features();
  channel0.clear_descriptor();
  struct Case {
    std::string name;
    ap::PeripheralGetConfigResponse config;
    std::optional<ap::NetworkInterfaceStatus> network;
    Args args;
    Calls calls;
    std::string out;
  } cases[] = {
      {"a GPIO interface",
       gpioConfig(),
       std::nullopt,
       {"peripheral", "info", "dut_io.gpio0"},
       {R"(Open location: "dut_io.gpio0")", R"(GetConfig handle { id: "h1" })",
        R"(Close handle { id: "h1" })"},
       "Location:        dut_io.gpio0\n"
       "Name:            dut-io\n"
       "Protocol:        gpio\n"
       "Channel:         0\n"
       "Transport:       usb\n"
       "Hardware:        usb:0403:6014\n"
       "Max clock:       1000000 Hz\n"
       "Features:        edge-events, pull-up\n"},
      {"channel 0 still shows; no clock, features or address: no lines",
       channel0,
       std::nullopt,
       {"peripheral", "info", "dut_io.gpio0", "--format", "xml"},
       {R"(Open location: "dut_io.gpio0")", R"(GetConfig handle { id: "h2" })",
        R"(Close handle { id: "h2" })"},
       "Location:        dut_io.gpio0\n"
       "Name:            dut-io\n"
       "Protocol:        gpio\n"
       "Channel:         0\n"
       "Transport:       -\n"},
      {"a TTY has no channel line",
       tty,
       std::nullopt,
       {"peripheral", "info", "console.tty0"},
       {R"(Open location: "console.tty0")", R"(GetConfig handle { id: "h3" })",
        R"(Close handle { id: "h3" })"},
       "Location:        console.tty0\n"
       "Protocol:        tty\n"
       "Transport:       -\n"},
      {"a WiFi interface with its leases",
       networkConfig(ap::PROTOCOL_TYPE_WIFI, "radio.wifi0"),
       wifiStatus(),
       {"peripheral", "info", "radio.wifi0"},
       {R"(Open location: "radio.wifi0")", R"(GetConfig handle { id: "h4" })",
        R"(GetStatus handle { id: "h4" })", R"(Close handle { id: "h4" })"},
       "Location:        radio.wifi0\n"
       "Protocol:        wifi\n"
       "Transport:       platform\n"
       "--- network ---\n"
       "Interface:       wlan1\n"
       "MAC:             02:00:00:aa:bb:cc\n"
       "Link:            up\n"
       "Mode:            wifi-ap\n"
       "Address:         192.168.100.1\n"
       "Subnet:          192.168.100.1/24\n"
       "DNS servers:     1.1.1.1, 9.9.9.9\n"
       "Route table:     100\n"
       "NAT:             masquerade\n"
       "--- dhcp leases ---\n"
       " MAC                IP              HOSTNAME  EXPIRES             \n"
       "──────────────────────────────────────────────────────────────────\n"
       " 02:00:00:00:00:01  192.168.100.11  dut-0042  2026-01-01 01:00:00 \n"
       " 02:00:00:00:00:02  192.168.100.12  -         -                   \n"},
      {"a bridge",
       networkConfig(ap::PROTOCOL_TYPE_ETHERNET, "lan.bridge0"),
       bridge,
       {"peripheral", "info", "lan.bridge0"},
       {R"(Open location: "lan.bridge0")", R"(GetConfig handle { id: "h5" })",
        R"(GetStatus handle { id: "h5" })", R"(Close handle { id: "h5" })"},
       "Location:        lan.bridge0\n"
       "Protocol:        ethernet\n"
       "Transport:       platform\n"
       "--- network ---\n"
       "Bridge:          br-dut\n"
       "Link:            down\n"
       "Bridge members:  eth1, eth2\n"},
      {"an Ethernet interface whose status has no network record",
       networkConfig(ap::PROTOCOL_TYPE_ETHERNET, "lan.eth0"),
       std::nullopt,
       {"peripheral", "info", "lan.eth0"},
       {R"(Open location: "lan.eth0")", R"(GetConfig handle { id: "h6" })",
        R"(GetStatus handle { id: "h6" })", R"(Close handle { id: "h6" })"},
       "Location:        lan.eth0\n"
       "Protocol:        ethernet\n"
       "Transport:       platform\n"},
  };
  // Served without a refusal, so every case exits 0 with nothing on standard error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.config, c.network);
    expectRun(c.args, c.calls, c.out, "", 0);
  }
}

// Unlike config's JSON, info's JSON keeps zero and empty fields such as channel 0, an empty serial
// and timeoutMs 0.
TEST_F(PeripheralInfo, JSONViews) {
  serve(gpioConfig());
  auto r = run({"peripheral", "info", "dut_io.gpio0", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"peripheral\": {\n"
            "    \"location\": \"dut_io.gpio0\",\n"
            "    \"interface\": {\n"
            "      \"type\": \"PROTOCOL_TYPE_GPIO\",\n"
            "      \"channel\": 0,\n"
            "      \"maxFreqHz\": 1000000,\n"
            "      \"features\": [\n"
            "        \"edge-events\",\n"
            "        \"pull-up\"\n"
            "      ],\n"
            "      \"config\": {}\n"
            "    },\n"
            "    \"descriptor\": {\n"
            "      \"transport\": \"TRANSPORT_TYPE_USB\",\n"
            "      \"usb\": {\n"
            "        \"vid\": 1027,\n"
            "        \"pid\": 24596,\n"
            "        \"serial\": \"\",\n"
            "        \"usbPath\": \"\"\n"
            "      }\n"
            "    },\n"
            "    \"config\": {\n"
            "      \"name\": \"dut-io\",\n"
            "      \"timeoutMs\": 0\n"
            "    }\n"
            "  }\n"
            "}\n");

  ap::NetworkInterfaceStatus bare;
  bare.set_interface_name("wlan0");
  serve(networkConfig(ap::PROTOCOL_TYPE_WIFI, "radio.wifi0"), bare);
  r = run({"peripheral", "info", "radio.wifi0", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares from the network key to the end of the output, so every field of a nearly empty
  // record must print with its default.
  const std::string network = r.out.substr(r.out.find("  \"network\": {"));
  EXPECT_EQ(network,
            "  \"network\": {\n"
            "    \"interfaceName\": \"wlan0\",\n"
            "    \"macAddress\": \"\",\n"
            "    \"linkUp\": false,\n"
            "    \"mode\": \"\",\n"
            "    \"ipAddress\": \"\",\n"
            "    \"subnet\": \"\",\n"
            "    \"natMasqEnabled\": false,\n"
            "    \"leases\": [],\n"
            "    \"gateway\": \"\",\n"
            "    \"dnsServers\": [],\n"
            "    \"routeTable\": 0,\n"
            "    \"isBridge\": false,\n"
            "    \"bridgeMembers\": [],\n"
            "    \"networkNamespace\": \"\"\n"
            "  }\n"
            "}\n");

  serve(networkConfig(ap::PROTOCOL_TYPE_WIFI, "radio.wifi0"), wifiStatus());
  r = run({"peripheral", "info", "radio.wifi0", "--format", "json"});
  // The namespace and the lease expiry only appear in JSON when set. The expiry prints as a UTC
  // timestamp string.
  EXPECT_NE(r.out.find("\"networkNamespace\": \"dut-wifi\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"expiresAt\": \"2026-01-01T01:00:00Z\""), std::string::npos) << r.out;
}

TEST_F(PeripheralInfo, Failures) {
  // GetStatus is refused here, yet the handle is still closed, as the recorded Close shows. The
  // INTERNAL message passes through verbatim.
  serve(networkConfig(ap::PROTOCOL_TYPE_WIFI, "radio.wifi0"), wifiStatus(),
        grpc::Status(grpc::StatusCode::INTERNAL, "nl80211: device busy"));
  expectRun({"peripheral", "info", "radio.wifi0"},
            {R"(Open location: "radio.wifi0")", R"(GetConfig handle { id: "h1" })",
             R"(GetStatus handle { id: "h1" })", R"(Close handle { id: "h1" })"},
            "", "tavrik: nl80211: device busy\n", 1);

  serve(networkConfig(ap::PROTOCOL_TYPE_WIFI, "radio.wifi0"), wifiStatus(), kOffline);
  expectRun({"peripheral", "info", "radio.wifi0"},
            {R"(Open location: "radio.wifi0")", R"(GetConfig handle { id: "h2" })",
             R"(GetStatus handle { id: "h2" })", R"(Close handle { id: "h2" })"},
            "", "tavrik: cannot read the network interface — the station \"lab-3\" is offline\n",
            1);

  // When Open is refused there is no handle, so there is neither GetConfig nor Close. NOT_FOUND
  // becomes a hint naming the Station and the list command.
  station_.failOpen(grpc::Status(grpc::StatusCode::NOT_FOUND,
                                 "no peripheral at nope (ERROR_CODE_PERIPHERAL_NOT_FOUND)"));
  expectRun({"peripheral", "info", "nope"}, {R"(Open location: "nope")"}, "",
            "tavrik: no peripheral \"nope\" on lab-3: run 'tavrik peripheral list' to see its "
            "peripherals\n",
            1);
  station_.failOpen(kOffline);
  expectRun({"peripheral", "info", "dut_io.gpio0"}, {R"(Open location: "dut_io.gpio0")"}, "",
            "tavrik: cannot open the peripheral — the station \"lab-3\" is offline\n", 1);
}

// ---- watch

v1::PeripheralActivityEvent activity(const std::string& name, const std::string& body) {
  // The base second plus 61 seconds and 5ms prints as 00:01:01.005, and an operation event prints
  // as OP.
  v1::PeripheralActivityEvent e;
  e.mutable_timestamp()->set_seconds(1767225600 + 61);
  e.mutable_timestamp()->set_nanos(5000000);
  e.set_peripheral_name(name);
  e.set_protocol("gpio");
  e.set_kind(v1::ACTIVITY_KIND_OPERATION);
  e.set_body(body);
  return e;
}

class PeripheralWatch : public PeripheralTest {
 protected:
  // Sends the events, then ends the stream with status, or (hold) waits
  // until the client goes away.
  void serve(std::vector<v1::PeripheralActivityEvent> events, grpc::Status end, bool hold = false) {
    // Each write's result is ignored, so every event is attempted. With hold set, the sleepFor
    // loop ends only when it reports the client gone. The given status then ends the call.
    cloud_.onServerStream<v1::WatchPeripheralActivityRequest, v1::PeripheralActivityEvent>(
        kWatch, [events, end, hold](const auto&, auto& w) {
          for (const auto& e : events) w.write(e);
          while (hold && w.sleepFor(std::chrono::hours(1))) {
          }
          return end;
        });
  }
};

// Each mistake is caught before any call, even the ListAppliances that --station would need.
// Format and payload values are case-sensitive, so JSON and HEX are refused.
TEST_F(PeripheralWatch, FlagMistakesMakeNoCall) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--format", "JSON"}, "tavrik: invalid --format \"JSON\": expected \"text\" or \"json\"\n"},
      {{"--payload", "HEX"},
       "tavrik: invalid --payload \"HEX\": expected \"auto\", \"hex\" or \"text\"\n"},
      {{"--direction", "out"},
       "tavrik: invalid --direction \"out\": expected \"tx\", \"rx\" or \"both\"\n"},
      {{"--no-data", "--no-events"},
       "tavrik: --no-data and --no-events cannot be combined: nothing would be shown\n"},
      {{"--since", "soon", "--station", "lab-9"},
       "tavrik: invalid --since: unrecognized time format: \"soon\"\n"},
      {{"extra"}, "tavrik: unknown command \"extra\" for \"tavrik peripheral watch\"\n"},
  };
  for (const auto& c : cases) {
    // The subcommand words come first, and each case's flags follow.
    Args args = {"peripheral", "watch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.err);
    expectRun(args, {}, "", c.err, 1);
  }
}

TEST_F(PeripheralWatch, TextLinesUntilTheCloudEndsTheStream) {
  // The psu event has an empty body, which prints as "(0B)".
  serve({activity("dut_io", "pin 3 <high>"), activity("psu", "")}, grpc::Status::OK);
  // Repeated and comma-separated -p values are kept in order as separate locations. RX in capitals
  // is accepted, --since is sent as seconds, and --no-data sets exclude_data. The name column pads
  // dut_io with six spaces and psu with nine.
  auto r = expectRun(
      {"peripheral", "watch", "-p", "dut_io,psu", "-p", "radio", "--protocol", "gpio",
       "--direction", "RX", "--since", "2026-01-01T00:00:00Z", "--session", "s-1", "--no-data"},
      {R"(WatchPeripheralActivity station_id: "st-1" since { seconds: 1767225600 } )"
       R"(peripheral_locations: "dut_io" peripheral_locations: "psu" peripheral_locations: )"
       R"("radio" protocols: "gpio" session_id: "s-1" direction: ACTIVITY_DIRECTION_RX )"
       R"(exclude_data: true)"},
      "00:01:01.005  dut_io      OP  pin 3 <high>\n"
      "00:01:01.005  psu         OP    (0B)\n",
      "Watching peripheral activity on st-1 (Ctrl+C to stop)...\n"
      "tavrik: WatchPeripheralActivity.Recv: EOF\n",
      1);
  auto calls = cloud_.callsTo(kWatch);
  ASSERT_EQ(calls.size(), 1u);
  // Watch is a cloud call, sent with the bearer key and no x-appliance-id, unlike the Station
  // calls.
  EXPECT_FALSE(calls[0].info.hasMeta("x-appliance-id"));
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer test-key");
}

TEST_F(PeripheralWatch, JSONLinesAndNoNotice) {
  auto spi = activity("dut_flash", "");
  spi.set_event_name("tavrik.peripheral.spi.transfer");
  spi.set_body("<jedec id> & ok");
  serve({spi}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  expectRun({"peripheral", "watch", "--format", "json"},
            {R"(WatchPeripheralActivity station_id: "st-1")"},
            R"({"time":"2026-01-01T00:01:01.005Z","peripheral_name":"dut_flash",)"
            R"("peripheral_location":"dut_flash","protocol":"gpio","kind":"operation",)"
            R"("action":"spi.transfer","args":"\u003cjedec id\u003e \u0026 ok",)"
            R"("message":"\u003cjedec id\u003e \u0026 ok","body":"\u003cjedec id\u003e \u0026 ok",)"
            R"("event_name":"tavrik.peripheral.spi.transfer"})"
            "\n",
            "tavrik: not authorized — ask an Admin of your organization for access\n", 1);
}

// Events sent before the failure are all printed before its message. With none sent, only the
// notice and the error appear. The UNAVAILABLE message passes through as "link down".
TEST_F(PeripheralWatch, EventsBeforeAFailureAreAllPrinted) {
  struct Case {
    std::vector<v1::PeripheralActivityEvent> events;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{activity("dut_io", "pin 3 high"), activity("dut_io", "pin 3 low"), activity("psu", "on")},
       "00:01:01.005  dut_io      OP  pin 3 high\n"
       "00:01:01.005  dut_io      OP  pin 3 low\n"
       "00:01:01.005  psu         OP  on\n"},
  };
  for (const auto& c : cases) {
    serve(c.events, grpc::Status(grpc::StatusCode::UNAVAILABLE, "link down"));
    SCOPED_TRACE(c.out);
    expectRun({"peripheral", "watch"}, {R"(WatchPeripheralActivity station_id: "st-1")"}, c.out,
              "Watching peripheral activity on st-1 (Ctrl+C to stop)...\ntavrik: link down\n", 1);
  }
}

TEST_F(PeripheralWatch, ColourAndEscapesOnATerminalOnly) {
  // The name carries a raw escape sequence, so the test can tell escaping from colouring.
  serve({activity("dut_io\x1b[2J", "pin 3 high")}, grpc::Status::OK);
  // At 256 colours both time and name are coloured, and the name's ESC is shown as \x1b.
  cli().term = TerminalInfo{true, 80, ColourLevel::Palette256};
  auto r = run({"peripheral", "watch"});
  EXPECT_EQ(r.out,
            "\x1b[38;5;245m00:01:01.005\x1b[0m  \x1b[38;5;111mdut_io\\x1b[2J \x1b[0mOP  pin 3 "
            "high\n");
  // A 16-colour terminal gets the nearest basic colours for the same two fields.
  cli().term = TerminalInfo{true, 80, ColourLevel::Basic16};
  r = run({"peripheral", "watch"});
  EXPECT_EQ(r.out, "\x1b[90m00:01:01.005\x1b[0m  \x1b[94mdut_io\\x1b[2J \x1b[0mOP  pin 3 high\n")
      << "reduced to the colours the terminal has";
  cli().term = TerminalInfo{true, 80, ColourLevel::None};
  EXPECT_EQ(run({"peripheral", "watch"}).out, "00:01:01.005  dut_io\\x1b[2J OP  pin 3 high\n")
      << "NO_COLOR: escaped, not coloured";
  // Not a terminal: the name's escape goes out raw and no colour is added.
  cli().term = TerminalInfo{false, 0, ColourLevel::Palette256};
  EXPECT_EQ(run({"peripheral", "watch"}).out, "00:01:01.005  dut_io\x1b[2J      OP  pin 3 high\n")
      << "a pipe gets neither";
}

TEST_F(PeripheralWatch, InterruptEndsItWell) {
  // Held open, so only the interrupt can end the run.
  serve({activity("dut_io", "pin 3 high")}, grpc::Status::OK, /*hold=*/true);
  // Ctrl+C once the line is out, the stream still open.
  cli().onFlush = [this](const std::string& out) {
    // onFlush sees each flush of standard output. The interrupt fires once the line is out, and a
    // Ctrl+C while watching exits 0 with no EOF error.
    if (out.find("pin 3 high\n") != std::string::npos) cli().interrupt();
  };
  expectRun({"peripheral", "watch"}, {R"(WatchPeripheralActivity station_id: "st-1")"},
            "00:01:01.005  dut_io      OP  pin 3 high\n",
            "Watching peripheral activity on st-1 (Ctrl+C to stop)...\n", 0);
}

}  // namespace
}  // namespace tavrik::periphtest
