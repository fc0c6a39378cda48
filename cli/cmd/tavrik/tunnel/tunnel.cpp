// tunnel: a local TCP port forwarded to a host the Station can reach.
#include "cli/cmd/tavrik/tunnel/tunnel.h"

#include <memory>
#include <mutex>
#include <ostream>
#include <utility>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/tunnel/forward.h"
#include "cli/cmd/tavrik/tunnel/target.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/connserve/connserve.h"
#include "cli/internal/streamkeep/streamkeep.h"
#include "common/pkg/netport/netport.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

// Built here so tests can expect the same line the atBound callback writes.
std::string boundReachedLine(size_t maxConnections) {
  return "warning: " + std::to_string(maxConnections) +
         " connections are open, as many as this tunnel carries at once: a further client "
         "waits until one of them ends";
}

// Every check that needs no listener comes first, so bad input ends with one error line and
// nothing listening. After that the cloud connection and any --via session are set up and the
// listener opened. serveConnections runs until the run is interrupted or a connection returns a
// fatal error.
errs::Error runTunnel(const TunnelOptions& o, Env& env) {
  auto target = parseTunnelTarget(o.args[0]);
  if (!target) return target.error();
  auto localPort = netport::parsePort(o.args[1]);
  if (!localPort) return errs::Wrap("invalid local port: ", localPort.error());
  // viaGiven tells "--via=" apart from no --via at all; only the former is an error.
  if (o.viaGiven && o.via.empty()) {
    return errs::User(
        "--via needs a network interface location on the station, e.g. "
        "dutlan.dhcp_client.ethernet0");
  }
  // Checked after argument parsing, so inside a runbook a bad target is still reported as such.
  if (!Env::var("TAVRIK_ENDPOINT").empty()) {
    return errs::User(
        "tavrik tunnel is not available inside a runbook — the container shares the station's "
        "network, so connect to the target directly");
  }
  auto station = resolveStationTarget(env, o.station);
  if (!station) return station.error();
  const callctx::Context& signals = env.signals();
  // The cloud connection and the streams' metadata: credential, open task,
  // x-appliance-id.
  auto dial = peripheralDial(env, signals, station->ID);
  if (!dial) return dial.error();
  // Opened before listening, so a peripheral the station cannot open ends the run before any port
  // is bound.
  std::optional<peripheralSession> via;
  if (!o.via.empty()) {
    auto session = openPeripheralSession(env, signals, station->ID, station->Name, o.via);
    if (!session) return session.error();
    via = std::move(*session);
  }
  const std::string bindAt = connserve::joinHostPort(o.bind, *localPort);
  auto listener = connserve::TcpListener::listen(o.bind, *localPort);
  // A port already in use ends the run here, after the station and any --via session were
  // resolved.
  if (!listener) return errs::Wrap("listen on " + bindAt + ": ", listener.error());

  // terminalSafe escapes control characters in names and addresses from outside before they reach
  // the terminal.
  const std::string stationLabel = textfmt::terminalSafe(station->Label());
  const std::string address = textfmt::terminalSafe((*listener)->address());
  if (!(*listener)->loopbackOnly()) {
    // Every connection is relayed into the lab under this user's credentials.
    env.err << "warning: " << address
            << " can be reached from other machines: anyone who connects to it reaches "
            << target->text() << " through the station " << textfmt::quote(station->Label())
            << " with your credentials\n";
  }
  env.err << "Forwarding " << address << " -> " << target->text() << " via " << stationLabel
          << " (Ctrl-C to stop)\n";
  // Flushed so the Forwarding line is out before serving starts; tests wait for its "(Ctrl-C to
  // stop)" to know the tunnel listens.
  env.err.flush();

  // Shared with every connection task, which may still hold it after serveConnections returns.
  auto setup = std::make_shared<ForwardSetup>();
  setup->conn = dial->Conn;
  setup->callCtx = dial->Ctx;
  setup->target = *target;
  if (via) setup->via = via->Handle;
  // Wrapped so it can be closed once serving ends, leaving late tasks no clock to use.
  setup->clock = std::make_shared<ClosableClock>(env.clock);
  setup->keepAlive = streamkeep::kInterval;
  auto reports = std::make_shared<ConnectionReports>(env.err);
  connserve::ServeOptions serve;
  // Done before connectionBound(), whose result the help text says shrinks with the process and
  // open-file limits.
  raiseDescriptorLimit();
  serve.maxConnections = o.maxConnections > 0 ? o.maxConnections : connectionBound();
  // The bound is captured by value, so the warning names the limit actually in force.
  serve.atBound = [reports, bound = serve.maxConnections] {
    reports->line(boundReachedLine(bound));
  };
  // Failures the serve loop itself sees for a task are reported in the same form as the handler's
  // own.
  serve.taskFailed = [setup, reports](const errs::Error& err) {
    reports->line("tavrik: connection to " + setup->target.text() +
                  " failed: " + textfmt::terminalSafe(err.text()));
  };
  // The handler receives setup as a pointer to const, so connection tasks cannot change the shared
  // setup.
  errs::Error err = connserve::serveConnections(
      signals, std::move(*listener), {},
      [setup = std::shared_ptr<const ForwardSetup>(setup), reports](
          const callctx::Context& ctx, const std::shared_ptr<connserve::TcpConn>& conn) {
        // Success ends quietly. A fatal error is returned, which ends serving and the run with
        // that error. Any other error is printed unless the context is already done, as after
        // Ctrl-C, and is then swallowed so the tunnel keeps serving.
        errs::Error err = forwardConn(ctx, *setup, conn);
        if (!err) return errs::Error();
        if (tunnelErrIsFatal(err)) return err;
        if (!ctx.done()) {
          reports->line("tavrik: connection to " + setup->target.text() +
                        " failed: " + textfmt::terminalSafe(err.text()));
        }
        return errs::Error();
      },
      env.clock, serve);
  // Tasks still running from here on touch neither the clock nor the output.
  setup->clock->close();
  reports->close();
  return err;
}

// Registers the verb with exactly two positional arguments, flags bound into TunnelOptions and
// runTunnel as the handler; the help text embeds kMaxConnections.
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
          "At most " +
          std::to_string(kMaxConnections) +
          " connections are carried at once, fewer when the limits on your\n"
          "processes (ulimit -u) or open files (ulimit -Hn) leave room for fewer: a\n"
          "further client waits, connected, until one of them ends, and a line on\n"
          "standard error says so the first time.\n\n"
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
            // Records whether --via appeared at all, even with an empty value, for runTunnel's
            // check.
            f.given(&o.viaGiven, "via");
          },
      .run = runTunnel,
  });
}

}  // namespace tavrik
