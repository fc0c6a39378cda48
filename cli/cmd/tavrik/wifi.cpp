// The wifi group: scan, associate, disconnect and link statistics of a
// WiFi radio used as a client station.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

// The timeout defaults to zero. Retrying while the radio is busy is promised in the help text and
// is carried out by the handler, not here.
std::unique_ptr<Command> newWifiScanCommand() {
  auto cmd = newVerb("scan", "List the WiFi networks the radio can hear");
  cmd->flags().addDuration("timeout", "", std::chrono::nanoseconds(0),
                           "give up after this long; the radio is retried while it is busy");
  return cmd;
}

// connect returns only once the link is up and an address is assigned, so a script can act on its
// exit without polling.
std::unique_ptr<Command> newWifiConnectCommand() {
  auto cmd =
      newVerb("connect", "Associate with an access point",
              "Associate with an access point, replacing any association in force.\n\n"
              "Returns once the link is up and an address is assigned, so a script can act on\n"
              "the result instead of polling.\n\n"
              "  tavrik wifi radio connect --ssid unit-ap --psk <key>");
  cmdline::FlagSet& f = cmd->flags();
  // Checked by the handler, so the refusal carries its own message.
  f.addString("ssid", "", "", "network to join (required)");
  f.addString("psk", "", "", "pre-shared key; omit to join an open network");
  f.addDuration("timeout", "", std::chrono::nanoseconds(0),
                "give up if association and addressing take longer");
  return cmd;
}

// disconnect keeps the address so the next connect is cheap. It does not restore the ssid declared
// in peripherals.yaml.
std::unique_ptr<Command> newWifiDisconnectCommand() {
  return newVerb(
      "disconnect", "Drop the association",
      "Drop the association. Addressing is left in place so the next connect is cheap.\n\n"
      "This does not return to an ssid declared in peripherals.yaml; that default\n"
      "applies again the next time the peripheral opens.");
}

// link takes no flags of its own, only the group's persistent flags.
std::unique_ptr<Command> newWifiLinkCommand() {
  return newVerb("link", "Show signal, negotiated rate and counters for the active association");
}

}  // namespace

// The group's help promises that --format json prints one complete object with zero values
// included.
std::unique_ptr<Command> newWifiCommand() {
  auto group = std::make_unique<Command>(
      "wifi <peripheral>", "Drive a WiFi radio peripheral as a station",
      "Scan, associate and read link quality on a wifi-sta interface.\n\n"
      "A Controller joining a unit's own access point cannot know its name ahead of time, so\n"
      "the radio is declared in peripherals.yaml and associated at run time. An ssid\n"
      "declared there is only the default this overrides.\n\n"
      "Every verb takes --format json and then prints one complete JSON object with\n"
      "every field present, zero values included, so a script can rely on it.");
  // Every verb names its radio through this flag, which defaults to radio.wifi0.
  addPeripheralFlag(*group, "radio.wifi0");
  // Persistent, so every verb accepts --station to override the active station.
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
