// The generated descriptor pool for lookups by name.
//
// The generated code adds a schema file to the generated pool on first use of
// one of its types (descriptor(), GetDescriptor(), an enum's *_descriptor()),
// not at start-up, so DescriptorPool::generated_pool()->Find...ByName finds
// only files used so far. A lookup by name that may come first in a process
// goes through generatedPool().
//
// protobuf adds a file on first use without the pool's lock, so first uses on
// several threads at once are not safe: code that uses descriptors or
// reflection from more than one thread calls generatedPool() before it starts
// them.
#pragma once

#include <google/protobuf/descriptor.h>

#include <span>
#include <string_view>

namespace tavrik::proto {

// The generated pool, with every schema file of tavrik_proto (and what they
// import) added; the first call adds them, later calls only return the pool.
const google::protobuf::DescriptorPool* generatedPool();

// The names of the schema files generatedPool() adds ("tavrik/v1/types.proto", ...).
std::span<const std::string_view> schemaFiles();

}  // namespace tavrik::proto
