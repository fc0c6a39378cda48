// How a Station's peripheral inventory is read: which entries count as
// present, which a listing shows, which a name lookup reads, and which name
// a container image in use.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <vector>

#include "tavrik/appliance/v1/peripheral.pb.h"

namespace peripheral {

namespace ap = tavrik::appliance::v1;

using Entries = google::protobuf::RepeatedPtrField<ap::PeripheralEntry>;

// Whether the entry's hardware is there. An entry without a status, or with
// an unspecified state, counts as missing.
bool isPresent(const ap::PeripheralEntry& entry);

// Whether a listing shows the entry: a present one always, the others only
// when missing hardware was asked for (and always after a refresh).
bool isListed(const ap::PeripheralEntry& entry, bool showMissing);

// The entries a peripheral-name scan reads names at, in inventory order:
// the present ones whose interface is of kind. An entry without an
// interface is of kind 0, which no name group has.
std::vector<ap::PeripheralEntry> nameScanEntries(const Entries& entries, ap::ProtocolType kind);

// The container image that a software peripheral's entry runs, or "" when
// the entry names none (another kind, or an empty hardware location).
std::string imageRef(const ap::PeripheralEntry& entry);

}  // namespace peripheral
