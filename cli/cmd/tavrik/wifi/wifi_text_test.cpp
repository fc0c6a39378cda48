/*
 * Checks the wifi text formatters against exact expected output. It covers rate strings for each
 * family and the zero-rate case, the three states of the link view including escaping and a
 * maximal counter, duration and power-save words, scan rows with a hidden and a non-ASCII network,
 * and connect lines built from text-format replies.
 */
#include "cli/cmd/tavrik/wifi/wifi_text.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tavrik {
namespace {

// Builds a rate with every field set explicitly; the zero defaults mean a guard interval or NSS
// appears in the output only when a case passes one.
ap::WifiRate rate(double mbps, ap::WifiRateFamily family, uint32_t mcs = 0, uint32_t width = 0,
                  uint32_t nss = 0, uint32_t gi = 0) {
  ap::WifiRate r;
  r.set_mbps(mbps);
  r.set_family(family);
  r.set_mcs_index(mcs);
  r.set_bandwidth_mhz(width);
  r.set_nss(nss);
  r.set_guard_interval_ns(gi);
  return r;
}

TEST(WifiRate, ByFamily) {
  struct Case {
    ap::WifiRate rate;
    std::string want;
  } cases[] = {
      {rate(0, ap::WIFI_RATE_FAMILY_VHT, 9, 80, 2, 400), "unknown"},  // no rate, whatever else
      {rate(54, ap::WIFI_RATE_FAMILY_LEGACY), "54.0 MBit/s"},
      {rate(6.5, ap::WIFI_RATE_FAMILY_UNSPECIFIED, 3, 20), "6.5 MBit/s"},
      {rate(144.4, ap::WIFI_RATE_FAMILY_HT, 15, 40), "144.4 MBit/s MCS 15 40MHz"},
      {rate(866.7, ap::WIFI_RATE_FAMILY_VHT, 9, 80, 2, 400),
       "866.7 MBit/s VHT-MCS 9 80MHz VHT-NSS 2 GI 400ns"},
      {rate(1201, ap::WIFI_RATE_FAMILY_HE, 11, 80, 2, 800),
       "1201.0 MBit/s HE-MCS 11 80MHz HE-NSS 2 GI 800ns"},
      {rate(72.2, ap::WIFI_RATE_FAMILY_HT, 7, 20, 1, 400), "72.2 MBit/s MCS 7 20MHz GI 400ns"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatWifiRate(&c.rate), c.want) << c.rate.ShortDebugString();
  // A null pointer, the form printWifiLink passes for an absent rate, also prints "unknown".
  EXPECT_EQ(formatWifiRate(nullptr), "unknown");
}

TEST(WifiLink, TheNineLines) {
  ap::GetWifiLinkStatsResponse reply;
  std::ostringstream idle;
  // A default-constructed reply has connected false, so only the first early return is exercised
  // here.
  printWifiLink(idle, reply);
  EXPECT_EQ(idle.str(), "Not associated.\n");

  reply.set_connected(true);
  std::ostringstream bare;
  printWifiLink(bare, reply);
  // Connected with no stats message gives the single fallback line, not a zeroed block.
  EXPECT_EQ(bare.str(), "Associated; the Station sent no link statistics.\n");

  ap::WifiLinkStats* s = reply.mutable_stats();
  // The escape byte must come out as the literal text \x1b in the SSID line, not as a raw control
  // character.
  s->set_ssid("lab\x1b[31m");  // a name that would colour the terminal
  s->set_bssid("aa:bb:cc:dd:ee:ff");
  s->set_frequency_mhz(5180);
  // The overall signal of -47.5 is expected as -48, and the chains -50.4 and -51 as -50 and -51.
  s->set_signal_dbm(-47.5);
  s->add_signal_dbm_per_chain(-50.4);
  s->add_signal_dbm_per_chain(-51);
  *s->mutable_tx_rate() = rate(866.7, ap::WIFI_RATE_FAMILY_VHT, 9, 80, 2, 400);
  // The largest 64-bit value must print in full, not wrapped or in a shortened form.
  s->set_tx_bytes(18446744073709551615ull);
  s->set_tx_packets(2);
  s->set_tx_retries(3);
  s->set_tx_failed(4);
  s->set_rx_bytes(5);
  s->set_rx_packets(6);
  s->set_rx_drop_misc(7);
  // 3661 seconds is one hour, one minute and one second.
  s->set_connected_time_seconds(3661);
  s->set_power_save(ap::WIFI_POWER_SAVE_OFF);
  std::ostringstream out;
  printWifiLink(out, reply);
  EXPECT_EQ(out.str(),
            "SSID      lab\\x1b[31m (aa:bb:cc:dd:ee:ff)\n"
            "Frequency 5180 MHz\n"
            "Signal    -48 dBm [-50, -51]\n"
            "TX rate   866.7 MBit/s VHT-MCS 9 80MHz VHT-NSS 2 GI 400ns\n"
            "RX rate   unknown\n"
            "TX        18446744073709551615 bytes, 2 packets, 3 retries, 4 failed\n"
            "RX        5 bytes, 6 packets, 7 dropped\n"
            "Connected 1h1m1s\n"
            "Pwr save  off\n");
}

TEST(WifiLink, ConnectedTimeAndPowerSave) {
  struct Case {
    uint32_t seconds;
    std::string want;
  } cases[] = {{0, "0s"}, {59, "59s"}, {60, "1m0s"}, {3661, "1h1m1s"}, {90000, "25h0m0s"}};
  for (const auto& c : cases) {
    ap::GetWifiLinkStatsResponse reply;
    reply.set_connected(true);
    reply.mutable_stats()->set_connected_time_seconds(c.seconds);
    std::ostringstream out;
    printWifiLink(out, reply);
    // The search includes the newline before the label and after the value, so a line such as
    // "Connected 1h1m1s" cannot pass for the shorter want "1m1s".
    EXPECT_NE(out.str().find("\nConnected " + c.want + "\n"), std::string::npos) << out.str();
  }
  EXPECT_EQ(formatPowerSave(ap::WIFI_POWER_SAVE_ON), "on");
  EXPECT_EQ(formatPowerSave(ap::WIFI_POWER_SAVE_UNSPECIFIED), "unknown");
  // A value outside the enum still maps to "unknown" through the default branch.
  EXPECT_EQ(formatPowerSave(static_cast<ap::WifiPowerSave>(9)), "unknown");
}

TEST(WifiScan, RowsOfNamedNetworks) {
  ap::WifiScanResponse resp;
  auto add = [&](const std::string& ssid, double dbm, uint32_t channel) {
    ap::WifiScanResult* r = resp.add_results();
    r->set_ssid(ssid);
    // Each BSSID is numbered by its position in the response, so the hidden second network uses 02
    // and the third row shows 03.
    r->set_bssid("02:00:00:00:00:0" + std::to_string(resp.results_size()));
    r->set_signal_dbm(dbm);
    r->set_channel(channel);
    r->set_security("WPA2-PSK");
  };
  add("unit-ap", -61.4, 6);
  add("", -40, 1);  // hidden
  // The UTF-8 bytes must pass through unchanged while the tab is escaped, as the expected row
  // shows.
  add("caf\xc3\xa9\t5G", -0.4, 149);
  EXPECT_EQ(
      wifiScanRows(resp.results()),
      (std::vector<Row>{{"unit-ap", "02:00:00:00:00:01", "6", "-61 dBm", "WPA2-PSK"},
                        {"caf\xc3\xa9\\t5G", "02:00:00:00:00:03", "149", "-0 dBm", "WPA2-PSK"}}));
}

TEST(WifiConnect, AssociationAndAddressLines) {
  struct Case {
    std::string name;
    std::string reply;  // text form of the WifiConnectResponse
    std::string want;
  } cases[] = {
      {"no BSSID, no network", "", "Associated with \"unit \\\"ap\\\"\".\n"},
      {"BSSID and signal, an address with its prefix",
       R"(bssid: "aa:bb:cc:dd:ee:ff" signal_dbm: -47.5 network { interface_name: "wlan0" ip_address: "192.168.4.23" subnet: "192.168.4.23/24" })",
       "Associated with \"unit \\\"ap\\\"\" (aa:bb:cc:dd:ee:ff, -48 dBm).\n"
       "Address 192.168.4.23/24 on wlan0.\n"},
      {"no address yet", R"(network { interface_name: "wlan0" subnet: "192.168.4.23/24" })",
       "Associated with \"unit \\\"ap\\\"\".\n"},
      {"an address without its prefix",
       R"(network { interface_name: "wlan1" ip_address: "10.0.0.5" })",
       "Associated with \"unit \\\"ap\\\"\".\nAddress 10.0.0.5 on wlan1.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ap::WifiConnectResponse reply;
    // Replies are written in protobuf text format so each case reads as the message it sends.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.reply, &reply));
    std::ostringstream out;
    // The typed SSID contains quotes to show that the association line escapes them.
    printWifiConnect(out, "unit \"ap\"", reply);
    EXPECT_EQ(out.str(), c.want);
  }
}

}  // namespace
}  // namespace tavrik
