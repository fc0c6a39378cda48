// Protocol replies printed in the protocol's JSON mapping.
#pragma once

#include <google/protobuf/message.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace tavrik {

// The message as one compact JSON object without a line break.
// emitDefaults=false leaves fields at their default values out.
errs::Result<std::string> protoJSONLine(const google::protobuf::Message& m,
                                        bool emitDefaults = true);
// The message indented by two blanks and a line break. emitDefaults=false
// leaves fields at their default values out.
errs::Error writeProtoJSON(std::ostream& w, const google::protobuf::Message& m,
                           bool emitDefaults = true);
// The messages as one indented JSON array and a line break; "[]" when empty.
errs::Error writeProtoListJSON(std::ostream& w,
                               const std::vector<const google::protobuf::Message*>& list);

template <class Repeated>
errs::Error writeProtoListJSON(std::ostream& w, const Repeated& items) {
  std::vector<const google::protobuf::Message*> list;
  for (const auto& item : items) list.push_back(&item);
  return writeProtoListJSON(w, list);
}

}  // namespace tavrik
