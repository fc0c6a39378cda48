// The network group: DHCP renewal on a Station's network interface, and
// running a command inside a Station network namespace.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

// Declares `network exec` through newVerb. It uses ArbitraryArgs because everything after --
// belongs to the command it runs. No flags are added.
std::unique_ptr<Command> newNetworkExecCommand() {
  return newVerb(
      "exec <namespace> -- <command> [args...]", "Run a command inside a station network namespace",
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
      cmdline::ArbitraryArgs());
}

// Declares `network renew`. It takes exactly one positional, the peripheral that names the
// interface.
std::unique_ptr<Command> newNetworkRenewCommand() {
  auto cmd =
      newVerb("renew <peripheral>", "Get a new DHCP lease on a dhcp-client network interface",
              "Ask a dhcp-client network interface for a DHCP lease now, and wait for it.\n\n"
              "By default the Station starts the DHCP exchange over, which finds the server of\n"
              "a unit that was reflashed or swapped. --keep-lease asks the server that gave the\n"
              "current lease to extend it instead.\n\n"
              "The command returns once the interface holds a lease and the Station routes it,\n"
              "and fails when --timeout passes first.\n\n"
              "  tavrik network renew lan.dhcp_client.ethernet0\n"
              "  tavrik network renew lan --keep-lease --format json",
              cmdline::ExactArgs(1));
  // --station is a flag on this verb alone, since the group has no persistent flags.
  cmd->flags().addString("station", "", "", "station ID (overrides active station)");
  addFormatFlag(*cmd);
  // --keep-lease switches from starting the DHCP exchange over to extending the current lease, as
  // the long help describes.
  cmd->flags().addBool("keep-lease", "", false,
                       "ask the current DHCP server to extend its lease instead of starting over");
  // A zero --timeout means the Station's own time-out, which the help gives as 30s.
  cmd->flags().addDuration(
      "timeout", "", std::chrono::nanoseconds(0),
      "give up if no lease arrives in this long (default: the Station's, 30s)");
  return cmd;
}

}  // namespace

// Builds the network group and adds exec and renew beneath it.
std::unique_ptr<Command> newNetworkCommand() {
  auto group = std::make_unique<Command>(
      "network", "Work with the Station's network interfaces and namespaces");
  group->add(newNetworkExecCommand());
  group->add(newNetworkRenewCommand());
  return group;
}

}  // namespace tavrik
