/*
 * Wording for type errors in JSON documents, and a string reader that reports a wrong kind at the
 * named place.
 */
#include "common/pkg/jsonread/jsonread.h"

namespace jsonread {

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    // Every type not listed above, null among them, is named null.
    default:
      return "null";
  }
}

errs::Error typeError(const std::string& where, const char* want, const Json& v) {
  return errs::New(where + ": expected " + want + ", found " + kindOf(v));
}

std::string parserMessage(const std::exception& e) {
  std::string msg = e.what();
  // Only a message starting with the library's tag loses it, up to and including the first "] ";
  // any other message is kept whole.
  if (msg.rfind("[json.exception.", 0) == 0) {
    size_t end = msg.find("] ");
    if (end != std::string::npos) msg.erase(0, end + 2);
  }
  return msg;
}

errs::Error readString(const Json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(where, "a string", v);
  out = v.get<std::string>();
  return {};
}

}  // namespace jsonread
