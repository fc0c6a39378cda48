// The rules a unit's values follow: each value checked against its part's
// field (number, boolean, choice, unit id), unknown keys refused, and the
// serial number that tells units of a part apart. Failures are plain
// errors whose text is the message; no value is ever quoted in them, since
// a field may hold a secret.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <map>
#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"
#include "tavrik/v1/part_service.pb.h"

namespace unitfields {

using Fields = google::protobuf::RepeatedPtrField<tavrik::v1::PartField>;
// Field key to value; a field without an entry has the empty value.
using Values = std::map<std::string, std::string>;

// The name messages give a field: its label, else its key.
std::string Label(const tavrik::v1::PartField& f);
// The first field keyed exactly "serial"; nullptr when there is none.
const tavrik::v1::PartField* SerialField(const Fields& fields);

// The canonical text of a UUID: 36 characters, lower-case hexadecimal in
// groups of 8, 4, 4, 4 and 12 joined by "-".
bool IsUnitID(std::string_view s);
// A floating-point number as a number field takes it: decimal or
// hexadecimal (with a binary exponent), an optional sign, single "_"
// between digits, inf, infinity and unsigned nan in any case; nothing
// beyond the largest double.
bool IsNumber(std::string_view s);

// One value against one field, trimmed of white space for the check only.
// An empty value fails only a required field.
errs::Error ValidateValue(const tavrik::v1::PartField& f, std::string_view value);
// Every key must name a field (checked first), then every field's value in
// the part's order; the first failure.
errs::Error Validate(const Fields& fields, const Values& values);
// The serial number, trimmed; fails when the part has no serial field or
// the value is empty.
errs::Result<std::string> Serial(const Fields& fields, const Values& values);

}  // namespace unitfields
