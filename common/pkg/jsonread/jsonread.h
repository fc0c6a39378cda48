// Reading hand-decoded JSON documents field by field, with type errors that
// name the place, the kind wanted and the kind found: "where: expected a
// string, found a number".
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "common/pkg/errs/errs.h"

namespace jsonread {

using Json = nlohmann::ordered_json;

// "a string", "a bool", "a number", "an array", "an object" or "null".
std::string kindOf(const Json& v);

// "where: expected want, found <kindOf(v)>".
errs::Error typeError(const std::string& where, const char* want, const Json& v);

// A parser failure's own message, without the library's "[json.exception...] " tag.
std::string parserMessage(const std::exception& e);

// A string into out; null leaves out as it is.
errs::Error readString(const Json& v, const std::string& where, std::string& out);

}  // namespace jsonread
