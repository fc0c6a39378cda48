// The canonical protobuf JSON mapping, written over reflection: members in
// declaration order under their JSON names, 64-bit integers as strings,
// enum names, RFC 3339 timestamps, sorted map keys, no HTML escaping.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "common/pkg/errs/errs.h"

namespace protojson {

struct Options {
  // Write fields that hold their default value (zero, empty, first enum
  // value, empty lists and maps). Unset messages, oneof members and
  // optional fields are never written.
  bool emitDefaults = true;
  // Two blanks of indentation per level; otherwise one compact line.
  bool indent = false;
};

errs::Result<std::string> Marshal(const google::protobuf::Message& message,
                                  const Options& options = {});

// Shortest JSON form of a double: plain digits, exponent form only below
// 1e-6 or from 1e21 ("1e-7", "1e+21").
std::string formatDouble(double v);
std::string formatFloat(float v);

}  // namespace protojson
