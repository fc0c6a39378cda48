// What the part group shows its tests: the protocol words, the parsers of
// --port, --field, --choices and --label, and the part's views.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/partdir/partdir.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/v1/part_service.pb.h"

namespace tavrik {

// The part protocol words in enum order ("gpio", "uart", ...).
std::span<const std::string_view> partProtocolTokens();

// One --port value, name:protocol[:Display name]; the protocol in any case.
errs::Result<v1::PartPort> parsePartPort(std::string_view value);
// One --field value, key:type[!]; a trailing ! makes the field required.
errs::Result<v1::PartField> parsePartField(std::string_view value);

// The ports and fields given on a command line, each left out when its
// flag was not given (which differs from an empty list).
struct SpecEdit {
  std::optional<std::vector<v1::PartPort>> ports;
  std::optional<std::vector<v1::PartField>> fields;
};
// Parses every --port, then every --field; the first failure.
errs::Result<SpecEdit> specEdit(const std::vector<std::string>& ports,
                                const std::vector<std::string>& fields);

// The part directory, fetched when first asked for.
using PartDirectorySource = std::function<errs::Result<const PartDirectory*>()>;
// Applies --choices (key=a,b,c: a choice field's options, or a part field's
// part numbers as part ids) and --label (key=Text) to fields in place. The
// directory is asked for only when a --choices value names a part field.
errs::Error applyFieldExtras(google::protobuf::RepeatedPtrField<v1::PartField>* fields,
                             const std::vector<std::string>& choices,
                             const std::vector<std::string>& labels,
                             const PartDirectorySource& dir);

// The editable content of a part, without its built-in serial field.
v1::PartSpec specFromPart(const v1::Part& part);

// The part as JSON, part fields' parts by part number.
nlohmann::ordered_json toPartJSON(const v1::Part& part, const PartDirectory& dir);
// The text view of one part.
void writePart(std::ostream& out, const v1::Part& part, const PartDirectory& dir);

}  // namespace tavrik
