// The relay group: list, read, switch and name the channels of a relay
// interface. The interface comes from --peripheral or from a channel's name.
#include <grpcpp/client_context.h>

#include <map>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/periphargs/names.h"
#include "cli/internal/periphargs/values.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/relay.grpc.pb.h"

namespace tavrik {

namespace {

namespace ap = tavrik::appliance::v1;
using periphargs::relayIndex;
using peripheral::PeripheralSession;
using RelayStub = ap::RelayService::Stub;

// The channels' interface of a verb, opened (see periphargs::peripheralForTokens).
using RelaySession = periphargs::namedSession<relayIndex>;

// Passes the relay name table and the channel tokens, so a channel name can pick the interface
// when `--peripheral` is absent. List passes no tokens.
errs::Result<RelaySession> openRelay(Env& env, const PeripheralTarget& target,
                                     const std::vector<std::string>& tokens) {
  return periphargs::peripheralForTokens(env, target, periphargs::kRelayNames, tokens);
}

// Prefixes the wrapped error with the service and call name, e.g. `"RelayService.ReadChannel(9):
// "`.
errs::Error failed(const std::string& call, const errs::Error& err) {
  return errs::Wrap("RelayService." + call + ": ", err);
}

std::string relayStateString(bool enabled) { return enabled ? "on" : "off"; }

// Matching is case-insensitive after `toLower`, so `"OFF"` gives false and `"1"` gives true.
// Anything else, such as `"yes"`, fails and the message quotes the word as typed.
errs::Result<bool> parseRelayState(std::string_view word) {
  const std::string w = textfmt::toLower(word);
  if (w == "1" || w == "on" || w == "true") return true;
  if (w == "0" || w == "off" || w == "false") return false;
  return errs::New("invalid relay state " + textfmt::quote(word) + ": use 'on' or 'off'");
}

// "<channel>=<on|off>" of a reply's state. A reply without one says nothing
// about the channel: it shows as unknown under the number asked for.
template <class Reply>
void printChannelLine(std::ostream& out, uint32_t asked, const Reply& reply) {
  // The number printed comes from the reply, not from the request. If the Station answers with
  // channel 5, the line reads `"5=..."`.
  if (reply.has_state()) {
    out << reply.state().number() << "=" << relayStateString(reply.state().enabled()) << "\n";
  } else {
    out << asked << "=unknown\n";
  }
  // Each line is flushed, so lines already written stay visible when a later call in the caller's
  // loop fails.
  out.flush();
}

// List takes only the interface target; it has no channel tokens.
struct RelayListOptions {
  PeripheralTarget target;
};

// Fetches the channel index (numbers and names) and one `ReadChannels` reply, then joins them by
// channel number. Rows follow the index order. A channel with no reported state shows `"unknown"`
// rather than off.
errs::Error runRelayList(const RelayListOptions& o, Env& env) {
  auto relay = openRelay(env, o.target, {});
  if (!relay) return relay.error();
  auto index = relay->index();
  if (!index) return index.error();
  auto req = relay->session.request<ap::RelayReadChannelsRequest>();
  ap::RelayReadChannelsResponse resp;
  if (auto err = relay->session.call(&RelayStub::ReadChannels, req, &resp)) {
    return failed("ReadChannels", err);
  }
  // Keyed by number for the join. If a number repeats in the reply, its last state wins.
  std::map<uint32_t, bool> enabled;
  for (const ap::ChannelState& st : resp.states()) enabled[st.number()] = st.enabled();

  const auto& channels = (*index)->channels();
  // This check comes after the read, so both calls are made even on an interface with no channels.
  if (channels.empty()) {
    env.out << "No relay channels configured.\n";
    return {};
  }
  std::vector<Row> rows;
  // Each name goes through `terminalSafe` before it reaches the table; an empty name shows as
  // `"(unnamed)"`.
  for (const ap::ChannelInfo& c : channels) {
    auto st = enabled.find(c.number());
    rows.push_back({std::to_string(c.number()),
                    c.name().empty() ? "(unnamed)" : textfmt::terminalSafe(c.name()),
                    st == enabled.end() ? "unknown" : relayStateString(st->second)});
  }
  renderTable({"CHANNEL", "NAME", "STATE"}, rows, env.out);
  return {};
}

std::unique_ptr<Command> newRelayListCommand() {
  return makeVerb<RelayListOptions>({
      .use = "list",
      .shortHelp = "List relay channels and current state",
      .flags = [](FlagBinder& f, RelayListOptions& o) { bindPeripheralTarget(f, o.target); },
      .run = runRelayList,
  });
}

// The `Given` flags record whether `--relay` appeared. This lets `listArgOrFlag` refuse a command
// line that gives both the positional list and the flag.
struct RelayReadOptions {
  std::vector<std::string> args;
  std::vector<std::string> relays;
  bool relayGiven = false;
  PeripheralTarget target;
};

errs::Error runRelayRead(const RelayReadOptions& o, Env& env) {
  // The list comes from positional 0 or `--relay`; `"channels"` names it in error messages.
  auto tokens = periphargs::listArgOrFlag(o.args, 0, {"relay", o.relays, o.relayGiven}, "channels");
  if (!tokens) return tokens.error();
  auto relay = openRelay(env, o.target, *tokens);
  if (!relay) return relay.error();

  // With no tokens, one `ReadChannels` call covers everything. The index is not fetched, and lines
  // follow the reply's order.
  if (tokens->empty()) {
    auto req = relay->session.request<ap::RelayReadChannelsRequest>();
    ap::RelayReadChannelsResponse resp;
    if (auto err = relay->session.call(&RelayStub::ReadChannels, req, &resp)) {
      return failed("ReadChannels", err);
    }
    for (const ap::ChannelState& st : resp.states()) {
      env.out << st.number() << "=" << relayStateString(st.enabled()) << "\n";
    }
    return {};
  }
  // Named reads need the index to turn names into numbers. `resolveAll` runs before any read, so
  // an unknown name fails without reading anything.
  auto index = relay->index();
  if (!index) return index.error();
  auto channels = periphargs::resolveAll(**index, *tokens);
  if (!channels) return channels.error();
  // Channels are read in token order, e.g. `"LAMP,acpower"` reads 3 then 1. The first failed call
  // ends the loop and leaves earlier lines printed.
  for (uint32_t channel : *channels) {
    auto req = relay->session.request<ap::RelayReadChannelRequest>();
    req.set_channel_number(channel);
    ap::RelayReadChannelResponse resp;
    if (auto err = relay->session.call(&RelayStub::ReadChannel, req, &resp)) {
      return failed("ReadChannel(" + std::to_string(channel) + ")", err);
    }
    printChannelLine(env.out, channel, resp);
  }
  return {};
}

std::unique_ptr<Command> newRelayReadCommand() {
  return makeVerb<RelayReadOptions>({
      .use = "read [channels]",
      .shortHelp = "Read relay channel state(s)",
      .longHelp = "Read channel state(s). Outputs <channel>=<on|off> per line. Channels are a\n"
                  "comma-separated list of numbers or names; with none, reads every channel.\n\n"
                  "  tavrik relay read acpower\n"
                  "  tavrik relay read -p dut_buttons.relay0\n"
                  "  tavrik relay read -p dut_buttons.relay0 1,2",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, RelayReadOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.relays, "relay", "", {},
                          "relay channel number(s) or name(s) to read (or give as a positional "
                          "list; omit for all)");
            f.given(&o.relayGiven, "relay");
            bindPeripheralTarget(f, o.target);
          },
      .run = runRelayRead,
  });
}

struct RelayWriteOptions {
  std::vector<std::string> args;
  std::vector<std::string> relays;
  bool relayGiven = false;
  std::vector<std::string> states;
  bool stateGiven = false;
  PeripheralTarget target;
};

// All input is checked before the interface is opened: both lists are present and of equal length,
// and every state parses. Bad input therefore makes no call.
errs::Error runRelayWrite(const RelayWriteOptions& o, Env& env) {
  auto tokens = periphargs::listArgOrFlag(o.args, 0, {"relay", o.relays, o.relayGiven}, "channels");
  if (!tokens) return tokens.error();
  auto values = periphargs::listArgOrFlag(o.args, 1, {"state", o.states, o.stateGiven}, "values");
  if (!values) return values.error();
  if (auto err = periphargs::zipTargetsValues(*tokens, *values)) return err;
  // `states[i]` is parsed from the i-th value, and the loop below pairs it with the i-th resolved
  // channel.
  std::vector<bool> states;
  for (const auto& v : *values) {
    auto on = parseRelayState(v);
    if (!on) return on.error();
    states.push_back(*on);
  }

  // The tokens also let a channel name select the interface here.
  auto relay = openRelay(env, o.target, *tokens);
  if (!relay) return relay.error();
  auto index = relay->index();
  if (!index) return index.error();
  // Every token is resolved before the first write, so one unknown name means no channel is
  // switched.
  auto channels = periphargs::resolveAll(**index, *tokens);
  if (!channels) return channels.error();
  for (size_t i = 0; i < channels->size(); ++i) {
    const uint32_t channel = (*channels)[i];
    auto req = relay->session.request<ap::RelayWriteChannelRequest>();
    req.mutable_state()->set_number(channel);
    req.mutable_state()->set_enabled(states[i]);
    ap::RelayWriteChannelResponse resp;
    // A failed write stops the loop; channels written before it stay switched and their lines stay
    // printed.
    if (auto err = relay->session.call(&RelayStub::WriteChannel, req, &resp)) {
      return failed("WriteChannel(" + std::to_string(channel) + ")", err);
    }
    printChannelLine(env.out, channel, resp);
  }
  return {};
}

std::unique_ptr<Command> newRelayWriteCommand() {
  return makeVerb<RelayWriteOptions>({
      .use = "write <channels> <values>",
      .shortHelp = "Set relay channel(s) on or off",
      .longHelp = "Set one or more channels. Channels and values are comma-separated lists of\n"
                  "equal length (one value per channel). Channels are numbers or names.\n\n"
                  "  tavrik relay write acpower on\n"
                  "  tavrik relay write -p dut_buttons.relay0 1,2 off,off",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](FlagBinder& f, RelayWriteOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.relays, "relay", "", {},
                          "relay channel number(s) or name(s) (or give as the first positional "
                          "list)");
            f.given(&o.relayGiven, "relay");
            f.stringSlice(&o.states, "state", "", {},
                          "state(s) on/off or true/false, one per channel (or give as the second "
                          "positional list)");
            f.given(&o.stateGiven, "state");
            bindPeripheralTarget(f, o.target);
          },
      .run = runRelayWrite,
  });
}

// Single strings rather than lists, each with a `Given` flag so the positional and flag forms
// cannot both be used.
struct RelayNameOptions {
  std::vector<std::string> args;
  std::string relay;
  bool relayGiven = false;
  std::string name;
  bool nameGiven = false;
  PeripheralTarget target;
};

errs::Error runRelayName(const RelayNameOptions& o, Env& env) {
  // The channel and the name are each required, given exactly once as a positional or as a flag.
  // An empty name given as `--name=` still counts as given.
  auto token = periphargs::argOrFlag(o.args, 0, {"relay", o.relay, o.relayGiven}, "channel", true);
  if (!token) return token.error();
  auto name = periphargs::argOrFlag(o.args, 1, {"name", o.name, o.nameGiven}, "name", true);
  if (!name) return name.error();

  // The lone token is passed so a channel name can locate the interface.
  auto relay = openRelay(env, o.target, {*token});
  if (!relay) return relay.error();
  auto index = relay->index();
  if (!index) return index.error();
  // A bare number resolves only when the interface came from `--peripheral`.
  auto channel = (*index)->resolve(*token);
  if (!channel) return channel.error();
  auto req = relay->session.request<ap::RelaySetConfigRequest>();
  ap::ChannelInfo* info = req.add_channels();
  info->set_number(*channel);
  info->set_name(*name);
  ap::RelaySetConfigResponse resp;
  if (auto err = relay->session.call(&RelayStub::SetConfig, req, &resp)) {
    return failed("SetConfig(" + std::to_string(*channel) + ")", err);
  }
  // A reply without channels is an error rather than silent success. Only the first returned
  // channel is echoed.
  if (resp.channels().empty()) return errs::New("RelayService.SetConfig returned no channels");
  const ap::ChannelInfo& named = resp.channels(0);
  // The name printed is the one the Station returned, and quoting escapes control characters, e.g.
  // ESC prints as `\x1b`.
  env.out << named.number() << "=" << textfmt::quote(named.name()) << "\n";
  return {};
}

std::unique_ptr<Command> newRelayNameCommand() {
  return makeVerb<RelayNameOptions>({
      .use = "name <channel> <name>",
      .shortHelp = "Set the operator-assigned name of a relay channel",
      .longHelp = "Assign an operator-facing name to a channel.\n\n"
                  "  tavrik relay name -p dut_buttons.relay0 1 acpower\n"
                  "  tavrik relay name acpower mains",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](FlagBinder& f, RelayNameOptions& o) {
            f.args(&o.args);
            f.string(&o.relay, "relay", "", "",
                     "relay channel number or name (or give as the first positional argument)");
            f.given(&o.relayGiven, "relay");
            f.string(&o.name, "name", "", "",
                     "new operator-assigned name (or give as the second positional argument)");
            f.given(&o.nameGiven, "name");
            bindPeripheralTarget(f, o.target);
          },
      .run = runRelayName,
  });
}

}  // namespace

// The persistent flags are inherited by all four verbs added below.
std::unique_ptr<Command> newRelayCommand() {
  auto group = std::make_unique<Command>(
      "relay", "Relay control commands",
      "Control discrete on/off relay boards (USB-CDC or ESPHome).\n\n"
      "Contacts are addressed by their operator-assigned name, which also identifies\n"
      "the relay interface that carries it. A 1-based number, or a command that names\n"
      "no channel, needs the interface location (--peripheral).");
  group->persistentFlags().addString(
      "peripheral", "p", "",
      "relay interface location, e.g. dut_buttons.relay0 (optional when a channel name "
      "identifies it)");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->add(newRelayListCommand());
  group->add(newRelayReadCommand());
  group->add(newRelayWriteCommand());
  group->add(newRelayNameCommand());
  return group;
}

}  // namespace tavrik
