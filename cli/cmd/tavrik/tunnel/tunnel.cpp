// tunnel: a local TCP port forwarded to a host the Station can reach.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

struct TunnelOptions {
  std::vector<std::string> args;
  std::string station;
  std::string bind;
  std::string via;
};

}  // namespace

std::unique_ptr<Command> newTunnelCommand() {
  return makeVerb<TunnelOptions>({
      .use = "tunnel <host>:<port> <localport>",
      .shortHelp = "Forward a local port to a host reachable from a station",
      .longHelp =
          "Forward every connection made to a local port to <host>:<port>, dialled from\n"
          "the station's own network: a unit's SSH or web port, a lab instrument, anything\n"
          "the station can reach. The host name is resolved on the station, not here.\n\n"
          "The forward lasts while the command runs; Ctrl-C closes the listener and every\n"
          "open connection. Without --station the selected station is used.\n\n"
          "When the station reaches the unit's network through a dhcp-client network\n"
          "peripheral, name that peripheral with --via: its routes live outside the\n"
          "station's main routing table, so the dial must be bound to that interface's\n"
          "own address.\n\n"
          "  tavrik tunnel 192.168.100.20:22 2222\n"
          "  tavrik tunnel --station lab-3 dut.local:80 8080\n"
          "  tavrik tunnel --via dutlan.dhcp_client.ethernet0 192.168.100.20:443 8443",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, TunnelOptions& o) {
            f.args(&o.args);
            f.string(&o.station, "station", "", "",
                     "station name or ID (defaults to the selected station)");
            f.string(&o.bind, "bind", "", "127.0.0.1", "local address to listen on");
            f.string(&o.via, "via", "", "",
                     "network interface location on the station to dial from, e.g. "
                     "dutlan.dhcp_client.ethernet0");
          },
  });
}

}  // namespace tavrik
