// The wifi group: scan, associate, disconnect and link statistics of a
// WiFi radio used as a client station.
#include <ostream>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/wifi/psk.h"
#include "cli/cmd/tavrik/wifi/wifi_text.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/periphargs/open.h"
#include "cli/internal/periphargs/values.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/network.grpc.pb.h"

namespace tavrik {

namespace {

using peripheral::PeripheralSession;
using NetworkStub = ap::NetworkService::Stub;

// The longest SSID 802.11 allows, in bytes.
constexpr size_t kMaxSSID = 32;

// The group's persistent flags every verb reads.
struct WifiTarget : PeripheralTarget {
  // Text or json, as the group's persistent --format gave it; wantJSON refuses anything else, case
  // included, so "JSON" fails.
  std::string format;
};

// Every verb binds its target through this, so each one reads the peripheral target and the
// group's --format from the same fields.
void bindWifiTarget(FlagBinder& f, WifiTarget& o) {
  bindPeripheralTarget(f, o);
  f.inherited(&o.format, "format");
}

// The radio a verb drives, open under the context Ctrl+C and SIGTERM cancel.
errs::Result<PeripheralSession> openWifi(Env& env, const WifiTarget& target) {
  // Only opens the radio; callers check their flags and read the key first, so a refused command
  // line never opens a session.
  return periphargs::openLocation(env, target);
}

// One call of the radio; a failure reads "<verb>: " and the call's error.
template <class Req, class Resp>
errs::Error wifiCall(const PeripheralSession& s,
                     grpc::Status (NetworkStub::*fn)(grpc::ClientContext*, const Req&, Resp*),
                     const Req& req, Resp* resp, const char* verb) {
  // With a status error inside, the line a user reads stays the status message alone; the "<verb>:
  // " prefix shows only in the full text, as --debug prints it.
  if (auto err = s.call(fn, req, resp)) return errs::Wrap(std::string(verb) + ": ", err);
  return {};
}

// The SSID as the radio will be asked for it: text of at most 32 bytes.
errs::Error checkSSID(const std::string& ssid) {
  // Empty is refused here rather than by the flag parser, so a missing --ssid reads "--ssid is
  // required" even when other flags such as --psk are given.
  if (ssid.empty()) return errs::New("--ssid is required");
  // Counts bytes, not characters: 33 ASCII letters are refused as "33 bytes long", while each
  // multi-byte UTF-8 letter uses up more than one of the 32.
  if (ssid.size() > kMaxSSID) {
    return errs::New("--ssid " + textfmt::quote(ssid) + " is " + std::to_string(ssid.size()) +
                     " bytes long; an SSID has at most 32");
  }
  bool control = false;
  // Reading bytes as unsigned char keeps 0x80 and above out of the control test; they are left to
  // the UTF-8 check, so a lone 0xE9 is refused there.
  for (unsigned char c : ssid) control = control || c < 0x20 || c == 0x7f;
  if (control || !textfmt::validUTF8(ssid)) {
    return errs::New("--ssid " + textfmt::quote(ssid) +
                     " holds control characters or bytes that are not UTF-8");
  }
  return {};
}

struct WifiScanOptions {
  std::chrono::nanoseconds timeout{};
  WifiTarget target;
};

// Steps run cheapest first: format, then time-out, then the radio, so a bad flag never costs a
// session.
errs::Error runWifiScan(const WifiScanOptions& o, Env& env) {
  auto json = wantJSON(o.target.format);
  if (!json) return json.error();
  // Whole milliseconds: 2.5009s becomes 2500; negative, sub-millisecond and overlong values are
  // refused, each with its own message.
  auto timeoutMs = periphargs::timeoutMillis("timeout", o.timeout);
  if (!timeoutMs) return timeoutMs.error();
  auto s = openWifi(env, o.target);
  if (!s) return s.error();
  // The request comes from the session, which fills in the handle the radio was opened under, as
  // every recorded call on h1 shows.
  auto req = s->request<ap::WifiScanRequest>();
  req.set_timeout_ms(*timeoutMs);
  ap::WifiScanResponse resp;
  if (auto err = wifiCall(*s, &NetworkStub::Scan, req, &resp, "scan")) return err;
  // Hidden networks too: a script may look for one by BSSID.
  if (*json) return writeProtoJSON(env.out, resp);
  // Rows leave out networks with no SSID, so a radio that hears only hidden networks prints "No
  // networks found." while JSON still lists them.
  const std::vector<Row> rows = wifiScanRows(resp.results());
  if (rows.empty()) {
    env.out << "No networks found.\n";
    return {};
  }
  renderTable({"SSID", "BSSID", "CHAN", "SIGNAL", "SECURITY"}, rows, env.out);
  return {};
}

std::unique_ptr<Command> newWifiScanCommand() {
  return makeVerb<WifiScanOptions>({
      .use = "scan",
      .shortHelp = "List the WiFi networks the radio can hear",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, WifiScanOptions& o) {
            // Zero is the default and travels as timeout_ms 0.
            f.duration(&o.timeout, "timeout", "", std::chrono::nanoseconds(0),
                       "give up after this long; the radio is retried while it is busy");
            bindWifiTarget(f, o.target);
          },
      .run = runWifiScan,
  });
}

struct WifiConnectOptions {
  std::string ssid;
  PskFlags key;
  std::chrono::nanoseconds timeout{};
  WifiTarget target;
};

// Order matters: the key is read only after format, SSID and time-out pass, so a bad command line
// never prompts, and before the radio opens, so a refused or interrupted key leaves no session.
errs::Error runWifiConnect(const WifiConnectOptions& o, Env& env) {
  auto json = wantJSON(o.target.format);
  if (!json) return json.error();
  if (auto err = checkSSID(o.ssid)) return err;
  auto timeoutMs = periphargs::timeoutMillis("timeout", o.timeout);
  if (!timeoutMs) return timeoutMs.error();
  // For an open network --psk is empty and psk stays "", which leaves withoutKey below with
  // nothing to hide.
  auto psk = readPsk(o.key, o.ssid, env);
  if (!psk) return psk.error();
  auto s = openWifi(env, o.target);
  if (!s) return s.error();
  auto req = s->request<ap::WifiConnectRequest>();
  req.set_ssid(o.ssid);
  // The key goes into the request as read; readPsk has already refused control characters and
  // bytes that are not UTF-8.
  req.set_psk(*psk);
  req.set_timeout_ms(*timeoutMs);
  ap::WifiConnectResponse resp;
  if (auto err = wifiCall(*s, &NetworkStub::Connect, req, &resp, "connect")) {
    // A Station that quotes the key back must not show it here.
    return withoutKey(err, *psk);
  }
  if (*json) return writeProtoJSON(env.out, resp);
  printWifiConnect(env.out, o.ssid, resp);
  return {};
}

std::unique_ptr<Command> newWifiConnectCommand() {
  return makeVerb<WifiConnectOptions>({
      .use = "connect",
      .shortHelp = "Associate with an access point",
      .longHelp = "Associate with an access point, replacing any association in force.\n\n"
                  "Returns once the link is up and an address is assigned, so a script can act on\n"
                  "the result instead of polling.\n\n"
                  "  tavrik wifi radio connect --ssid unit-ap --psk <key>\n"
                  "  tavrik wifi radio connect --ssid unit-ap --psk - < key.txt",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, WifiConnectOptions& o) {
            // Checked by the handler, so the refusal carries its own message.
            f.string(&o.ssid, "ssid", "", "", "network to join (required)");
            // "-" reads it from standard input; any other text is sent as is, with a warning when
            // standard input is a terminal.
            f.string(&o.key.psk, "psk", "", "",
                     "pre-shared key; omit to join an open network; - reads it from standard "
                     "input, out of the process list");
            f.string(&o.key.pskFile, "psk-file", "", "",
                     "file whose first line is the pre-shared key");
            // Both set is refused by the parser with its group message before runWifiConnect runs.
            f.command().markFlagsMutuallyExclusive({"psk", "psk-file"});
            f.duration(&o.timeout, "timeout", "", std::chrono::nanoseconds(0),
                       "give up if association and addressing take longer");
            bindWifiTarget(f, o.target);
          },
      .run = runWifiConnect,
  });
}

// Disconnect carries nothing but the handle, so its request is built straight into the call.
errs::Error runWifiDisconnect(const WifiTarget& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto s = openWifi(env, o);
  if (!s) return s.error();
  ap::WifiDisconnectResponse resp;
  if (auto err = wifiCall(*s, &NetworkStub::Disconnect, s->request<ap::WifiDisconnectRequest>(),
                          &resp, "disconnect")) {
    return err;
  }
  if (*json) return writeProtoJSON(env.out, resp);
  // was_connected tells a dropped association from none at all; both end with status 0.
  env.out << (resp.was_connected() ? "Disconnected." : "Already disconnected.") << "\n";
  return {};
}

std::unique_ptr<Command> newWifiDisconnectCommand() {
  return makeVerb<WifiTarget>({
      .use = "disconnect",
      .shortHelp = "Drop the association",
      .longHelp =
          "Drop the association. Addressing is left in place so the next connect is cheap.\n\n"
          "This does not return to an ssid declared in peripherals.yaml; that default\n"
          "applies again the next time the peripheral opens.",
      .args = cmdline::NoArgs(),
      .flags = bindWifiTarget,
      .run = runWifiDisconnect,
  });
}

errs::Error runWifiLink(const WifiTarget& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto s = openWifi(env, o);
  if (!s) return s.error();
  ap::GetWifiLinkStatsResponse resp;
  // The failure prefix here is the method name rather than the verb word.
  if (auto err = wifiCall(*s, &NetworkStub::GetWifiLinkStats,
                          s->request<ap::GetWifiLinkStatsRequest>(), &resp, "GetWifiLinkStats")) {
    return err;
  }
  if (*json) return writeProtoJSON(env.out, resp);
  printWifiLink(env.out, resp);
  return {};
}

std::unique_ptr<Command> newWifiLinkCommand() {
  return makeVerb<WifiTarget>({
      .use = "link",
      .shortHelp = "Show signal, negotiated rate and counters for the active association",
      .args = cmdline::NoArgs(),
      .flags = bindWifiTarget,
      .run = runWifiLink,
  });
}

}  // namespace

// Verbs hang under a group that names the peripheral; --station and --format are persistent, so
// they can also be given after the verb word, as in "link --format json".
std::unique_ptr<Command> newWifiCommand() {
  auto group = std::make_unique<Command>(
      "wifi <peripheral>", "Drive a WiFi radio peripheral as a station",
      "Scan, associate and read link quality on a wifi-sta interface.\n\n"
      "A Controller joining a unit's own access point cannot know its name ahead of time, so\n"
      "the radio is declared in peripherals.yaml and associated at run time. An ssid\n"
      "declared there is only the default this overrides.\n\n"
      "Every verb takes --format json and then prints one complete JSON object with\n"
      "every field present, zero values included, so a script can rely on it.");
  addPeripheralFlag(*group, "radio.wifi0");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  // Persistent, so the standard local --format helper does not apply here.
  group->persistentFlags().addString("format", "", "text", "output format: text or json");
  group->add(newWifiScanCommand());
  group->add(newWifiConnectCommand());
  group->add(newWifiDisconnectCommand());
  group->add(newWifiLinkCommand());
  return group;
}

}  // namespace tavrik
