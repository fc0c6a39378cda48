// The network group: DHCP renewal on a Station's network interface, and
// running a command inside a Station network namespace.
#include <cstdint>
#include <ostream>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/network/dhcp.h"
#include "cli/cmd/tavrik/network/netexec.h"
#include "cli/cmd/tavrik/peripheral/open.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/textfmt/textfmt.h"

// The process environment, copied whole into the envp that the executed command receives.
extern char** environ;

namespace tavrik {

namespace {

namespace ap = tavrik::appliance::v1;

// argsLenAtDash stays -1 unless -- appears. splitExecArgs treats -1 as a missing separator.
struct NetworkExecOptions {
  std::vector<std::string> args;
  int argsLenAtDash = -1;
};

// Splits the arguments, copies the environment, flushes both streams and then hands over to
// execInNamespace. That call returns only on failure.
errs::Error runNetworkExec(const NetworkExecOptions& o, Env& env) {
  auto cmd = splitExecArgs(o.args, o.argsLenAtDash);
  if (!cmd) return cmd.error();
  std::vector<std::string> envp;
  // environ ends with a null pointer, which ends the copy.
  for (char** e = environ; *e != nullptr; ++e) envp.emplace_back(*e);
  // What was written so far must not be lost with this process's image.
  env.out.flush();
  env.err.flush();
  // failureStatus receives 126, 127 or 1, for the caller to use as the exit status.
  return execInNamespace(kNetnsDir, *cmd, envp, &env.failureStatus);
}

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
      .flags =
          [](FlagBinder& f, NetworkExecOptions& o) {
            f.args(&o.args);
            // Records how many positionals came before --, which splitExecArgs needs in order to
            // find the namespace.
            f.argsLenAtDash(&o.argsLenAtDash);
          },
      .run = runNetworkExec,
  });
}

// Options for `network renew`, bound to their flags in the flags lambda below.
struct NetworkRenewOptions {
  std::vector<std::string> args;
  std::string station;
  std::string format;
  bool keepLease = false;
  // Zero means no --timeout was given, so the Station's default applies.
  std::chrono::nanoseconds timeout{};
};

// The longest --timeout whose milliseconds the request can carry.
constexpr std::chrono::milliseconds kLongestTimeout{UINT32_MAX};

// The format and the time-out are checked before the station is resolved, so a bad flag fails
// without opening any connection.
errs::Error runNetworkRenew(const NetworkRenewOptions& o, Env& env) {
  if (auto err = checkTextOrJSON(o.format)) return err;
  if (o.timeout.count() < 0) return errs::New("--timeout must not be negative");
  // UINT32_MAX milliseconds is about 49.7 days. Anything longer would wrap in the request's uint32
  // timeout_ms field.
  if (o.timeout > kLongestTimeout) {
    return errs::New("--timeout must be at most " + textfmt::formatDuration(kLongestTimeout));
  }
  auto target = resolveStationTarget(env, o.station);
  if (!target) return target.error();
  // args[0] is present because ExactArgs(1) admits exactly one positional.
  auto session = openNamedPeripheral(env, env.signals(), *target, o.args[0]);
  if (!session) return session.error();
  auto stub = ap::NetworkService::NewStub(session->Conn);
  // The session's request<> supplies the base request that renewDhcpLease copies and completes.
  auto reply = renewDhcpLease(session->Ctx, *stub, session->request<ap::RenewDhcpLeaseRequest>(),
                              o.keepLease, o.timeout);
  // The session is closed right after the call, before either the error or the reply is handled.
  session->Close();
  // The station ID and name go along so that an unclassified failure can name the station.
  if (!reply) return dhcpRenewError(reply.error(), target->ID, target->Name);
  // JSON writes the whole reply. Text goes through printDhcpRenew.
  if (o.format == "json") return writeProtoJSON(env.out, *reply);
  printDhcpRenew(env.out, env.term, *reply);
  return {};
}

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
            // addFormatFlag binds --format, whose value runNetworkRenew accepts only as text or
            // json.
            addFormatFlag(f, &o.format);
            f.boolean(&o.keepLease, "keep-lease", "", false,
                      "ask the current DHCP server to extend its lease instead of starting over");
            f.duration(&o.timeout, "timeout", "", std::chrono::nanoseconds(0),
                       "give up if no lease arrives in this long (default: the Station's, 30s)");
          },
      .run = runNetworkRenew,
  });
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
