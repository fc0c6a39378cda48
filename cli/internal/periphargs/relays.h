// The channels of one open relay interface as one ListChannels reply gives
// them: a channel token turned into a channel number.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/internal/peripheral/session.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/relay.pb.h"

namespace periphargs {

namespace ap = tavrik::appliance::v1;

class relayIndex {
 public:
  relayIndex() = default;
  explicit relayIndex(google::protobuf::RepeatedPtrField<ap::ChannelInfo> channels);

  // Every channel of the reply, named or not, in reply order.
  const google::protobuf::RepeatedPtrField<ap::ChannelInfo>& channels() const { return channels_; }

  // A number (parseUint32) is that channel, not checked against the
  // listing; else a name ignoring case (of two channels sharing a name, the
  // later); else "unknown relay %q — known names: %s" listing "name (n)" in
  // reply order, or, with no names at all, "unknown relay %q — channels are
  // addressed by number (no names are assigned)".
  errs::Result<uint32_t> resolve(std::string_view token) const;
  // The names that are not empty, in reply order.
  std::vector<std::string> names() const;

 private:
  google::protobuf::RepeatedPtrField<ap::ChannelInfo> channels_;
  std::unordered_map<std::string, uint32_t> nameToNumber_;  // lower case
};

// One ListChannels on the session; a failure is "RelayService.ListChannels: %w".
errs::Result<relayIndex> loadRelayIndex(const peripheral::PeripheralSession& session);

}  // namespace periphargs
