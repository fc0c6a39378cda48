// The network group: DHCP renewal on a Station's network interface, and
// running a command inside a Station network namespace.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

struct NetworkExecOptions {
  std::vector<std::string> args;
};

std::unique_ptr<Command> newNetworkExecCommand() {
  return makeVerb<NetworkExecOptions>({
      .use = "exec <namespace> -- <command> [args...]",
      .shortHelp = "Run a command inside a station network namespace",
      .longHelp =
          "Run a command with its network scoped to one interface.\n\n"
          "A network-interface peripheral may declare a namespace in peripherals.yaml. The\n"
          "namespace holds that interface and nothing else, so every socket a command opens\n"
          "inside it egresses there - including ones that bind no source address, which\n"
          "policy routing cannot steer.\n\n"
          "The command runs from this container's own filesystem, so it uses the tools in\n"
          "the runbook's image at the versions it pins.\n\n"
          "`tavrik peripheral info` reports the namespace an interface lives in.\n\n"
          "  tavrik network exec dut-wifi -- ping -c3 192.168.100.1\n"
          "  tavrik network exec dut-wifi -- iperf3 -s -1 -B 192.168.100.11",
      .args = cmdline::ArbitraryArgs(),
      .flags = [](FlagBinder& f, NetworkExecOptions& o) { f.args(&o.args); },
  });
}

struct NetworkRenewOptions {
  std::vector<std::string> args;
  std::string station;
  std::string format;
  bool keepLease = false;
  std::chrono::nanoseconds timeout{};
};

std::unique_ptr<Command> newNetworkRenewCommand() {
  return makeVerb<NetworkRenewOptions>({
      .use = "renew <peripheral>",
      .shortHelp = "Get a new DHCP lease on a dhcp-client network interface",
      .longHelp =
          "Ask a dhcp-client network interface for a DHCP lease now, and wait for it.\n\n"
          "By default the Station starts the DHCP exchange over, which finds the server of\n"
          "a unit that was reflashed or swapped. --keep-lease asks the server that gave the\n"
          "current lease to extend it instead.\n\n"
          "The command returns once the interface holds a lease and the Station routes it,\n"
          "and fails when --timeout passes first.\n\n"
          "  tavrik network renew lan.dhcp_client.ethernet0\n"
          "  tavrik network renew lan --keep-lease --format json",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, NetworkRenewOptions& o) {
            f.args(&o.args);
            f.string(&o.station, "station", "", "", "station ID (overrides active station)");
            addFormatFlag(f, &o.format);
            f.boolean(&o.keepLease, "keep-lease", "", false,
                      "ask the current DHCP server to extend its lease instead of starting over");
            f.duration(&o.timeout, "timeout", "", std::chrono::nanoseconds(0),
                       "give up if no lease arrives in this long (default: the Station's, 30s)");
          },
  });
}

}  // namespace

std::unique_ptr<Command> newNetworkCommand() {
  auto group = std::make_unique<Command>(
      "network", "Work with the Station's network interfaces and namespaces");
  group->add(newNetworkExecCommand());
  group->add(newNetworkRenewCommand());
  return group;
}

}  // namespace tavrik
