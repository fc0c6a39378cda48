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
    default:
      return "null";
  }
}

errs::Error typeError(const std::string& where, const char* want, const Json& v) {
  return errs::New(where + ": expected " + want + ", found " + kindOf(v));
}

errs::Error readString(const Json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(where, "a string", v);
  out = v.get<std::string>();
  return {};
}

}  // namespace jsonread
