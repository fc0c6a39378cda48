/*
 * Builds a relayIndex from one ListChannels reply, mapping lower-cased channel names to numbers;
 * resolve takes a number as given, then a name ignoring case, and otherwise fails with the named
 * channels.
 */
#include "cli/internal/periphargs/relays.h"

#include "cli/internal/periphargs/values.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/relay.grpc.pb.h"

namespace periphargs {

relayIndex::relayIndex(google::protobuf::RepeatedPtrField<ap::ChannelInfo> channels)
    : channels_(std::move(channels)) {
  // Unnamed channels are left out of the map; a repeated name keeps the later channel's number.
  for (const ap::ChannelInfo& c : channels_)
    if (!c.name().empty()) nameToNumber_[textfmt::toLower(c.name())] = c.number();
}

errs::Result<uint32_t> relayIndex::resolve(std::string_view token) const {
  // A number returns as is even when no channel has it, e.g. "9" with channels 1 to 3.
  if (auto n = parseUint32(token)) return *n;
  if (auto it = nameToNumber_.find(textfmt::toLower(token)); it != nameToNumber_.end()) {
    return it->second;
  }
  std::vector<std::string> known;
  for (const ap::ChannelInfo& c : channels_) {
    if (!c.name().empty()) known.push_back(c.name() + " (" + std::to_string(c.number()) + ")");
  }
  const std::string head = "unknown relay " + textfmt::quote(token) + " — ";
  // With no named channel the message says channels go by number instead of listing nothing.
  if (known.empty()) {
    return errs::New(head + "channels are addressed by number (no names are assigned)");
  }
  // Each entry reads "name (number)", e.g. "ACPower (1), lamp (3)"; the joined list is escaped for
  // the terminal while the token goes through quote.
  return errs::New(head + "known names: " + textfmt::terminalSafe(textfmt::join(known, ", ")));
}

std::vector<std::string> relayIndex::names() const {
  std::vector<std::string> out;
  for (const ap::ChannelInfo& c : channels_)
    if (!c.name().empty()) out.push_back(c.name());
  return out;
}

errs::Result<relayIndex> loadRelayIndex(const peripheral::PeripheralSession& session) {
  ap::RelayListChannelsResponse resp;
  if (auto err = session.call(&ap::RelayService::Stub::ListChannels,
                              session.request<ap::RelayListChannelsRequest>(), &resp)) {
    return errs::Wrap("RelayService.ListChannels: ", err);
  }
  return relayIndex(std::move(*resp.mutable_channels()));
}

}  // namespace periphargs
