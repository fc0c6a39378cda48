/*
 * Turns a run's parameter map into compact JSON text and back, and Decode reads whatever Encode
 * writes.
 */
#include "common/pkg/runbookparams/runbookparams.h"

#include <nlohmann/json.hpp>

#include "common/pkg/jsonread/jsonread.h"
#include "common/pkg/textfmt/textfmt.h"

namespace runbookparams {

errs::Result<std::string> Encode(const Params& params) {
  if (params.empty()) return std::string();
  std::string out = "{";
  // The map iterates in key order, so that order fixes the order of the members.
  for (const auto& [key, value] : params) {
    // The brace alone has size 1, so only the members after the first get a leading comma.
    if (out.size() > 1) out += ',';
    textfmt::appendJSONString(out, key, textfmt::JSONEscape::kHTML);
    out += ':';
    textfmt::appendJSONString(out, value, textfmt::JSONEscape::kHTML);
  }
  out += '}';
  return out;
}

errs::Result<Params> Decode(std::string_view text) {
  if (text.empty()) return Params{};
  auto fail = [](errs::Error cause) {
    return errs::Wrap("must be a JSON object of string values: ", std::move(cause));
  };
  jsonread::Json doc;
  try {
    // A parse failure, including a second value after the first as in "{} {}", is caught here and
    // returned as an error.
    doc = jsonread::Json::parse(text);
  } catch (const jsonread::Json::exception& e) {
    return fail(errs::New(jsonread::parserMessage(e)));
  }
  if (doc.is_null()) return Params{};
  if (!doc.is_object()) return fail(jsonread::typeError("input params", "an object", doc));
  Params out;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return fail(jsonread::typeError("input params " + textfmt::quote(key), "a string", value));
    }
    // A key given twice keeps its last value.
    out[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace runbookparams
