// Picking the one Station a user's reference names.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"

namespace tavrik::v1 {
class Controller;
}  // namespace tavrik::v1

namespace tavrik {

// The Station a command acts on. ID is empty when none was resolved (inside
// a run, where calls go straight to the local controller).
struct stationTarget {
  std::string ID;
  std::string Name;

  // How messages show the Station: its name, else its id.
  std::string Label() const { return Name.empty() ? ID : Name; }
};

// The one Station of the list whose name equals ref ignoring case
// (textfmt::equalFold) or whose id, lowered, begins with ref, lowered. Fails
// when none or several match; the ambiguity message lists the matches in
// list order.
errs::Result<tavrik::v1::Controller> matchStationRef(
    const google::protobuf::RepeatedPtrField<tavrik::v1::Controller>& stations,
    std::string_view ref);

}  // namespace tavrik
