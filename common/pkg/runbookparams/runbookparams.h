// A run's input parameters as the start request and the run record carry
// them: one JSON object of string values, which the Station exports to the
// runbook's container as environment variables.
//
//   auto text = runbookparams::Encode({{"BOARD", "rev-b"}});  // {"BOARD":"rev-b"}
//   auto params = runbookparams::Decode(run.input_params());
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"

namespace runbookparams {

// Input key to value.
using Params = std::map<std::string, std::string>;

// No parameters is the empty text, never "{}"; otherwise one compact object,
// members sorted by the bytes of their keys, <, > and & written as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
errs::Result<std::string> Encode(const Params& params);

// The empty text and the JSON text null give no parameters; anything but
// one object of string values fails with "must be a JSON object of string
// values: ..." and the reader's reason.
errs::Result<Params> Decode(std::string_view text);

}  // namespace runbookparams
