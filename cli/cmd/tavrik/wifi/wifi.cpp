// The wifi group: scan, associate, disconnect and link statistics of a
// WiFi radio used as a client station.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

// The group's persistent flags every verb reads.
struct WifiTarget : PeripheralTarget {
  std::string format;
};

void bindWifiTarget(FlagBinder& f, WifiTarget& o) {
  bindPeripheralTarget(f, o);
  f.inherited(&o.format, "format");
}

struct WifiScanOptions {
  std::chrono::nanoseconds timeout{};
  WifiTarget target;
};

std::unique_ptr<Command> newWifiScanCommand() {
  return makeVerb<WifiScanOptions>({
      .use = "scan",
      .shortHelp = "List the WiFi networks the radio can hear",
      .flags =
          [](FlagBinder& f, WifiScanOptions& o) {
            f.duration(&o.timeout, "timeout", "", std::chrono::nanoseconds(0),
                       "give up after this long; the radio is retried while it is busy");
            bindWifiTarget(f, o.target);
          },
  });
}

struct WifiConnectOptions {
  std::string ssid;
  std::string psk;
  std::chrono::nanoseconds timeout{};
  WifiTarget target;
};

std::unique_ptr<Command> newWifiConnectCommand() {
  return makeVerb<WifiConnectOptions>({
      .use = "connect",
      .shortHelp = "Associate with an access point",
      .longHelp = "Associate with an access point, replacing any association in force.\n\n"
                  "Returns once the link is up and an address is assigned, so a script can act on\n"
                  "the result instead of polling.\n\n"
                  "  tavrik wifi radio connect --ssid unit-ap --psk <key>",
      .flags =
          [](FlagBinder& f, WifiConnectOptions& o) {
            // Checked by the handler, so the refusal carries its own message.
            f.string(&o.ssid, "ssid", "", "", "network to join (required)");
            f.string(&o.psk, "psk", "", "", "pre-shared key; omit to join an open network");
            f.duration(&o.timeout, "timeout", "", std::chrono::nanoseconds(0),
                       "give up if association and addressing take longer");
            bindWifiTarget(f, o.target);
          },
  });
}

std::unique_ptr<Command> newWifiDisconnectCommand() {
  return makeVerb<WifiTarget>({
      .use = "disconnect",
      .shortHelp = "Drop the association",
      .longHelp =
          "Drop the association. Addressing is left in place so the next connect is cheap.\n\n"
          "This does not return to an ssid declared in peripherals.yaml; that default\n"
          "applies again the next time the peripheral opens.",
      .flags = bindWifiTarget,
  });
}

std::unique_ptr<Command> newWifiLinkCommand() {
  return makeVerb<WifiTarget>({
      .use = "link",
      .shortHelp = "Show signal, negotiated rate and counters for the active association",
      .flags = bindWifiTarget,
  });
}

}  // namespace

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
