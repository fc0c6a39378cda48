// What the unit group's files share: the --value parser and a unit's views.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "common/pkg/unitfields/unitfields.h"
#include "tavrik/v1/unit_service.pb.h"

namespace tavrik {

class Env;

struct UnitImportOptions {
  std::vector<std::string> args;
  std::string part;
  std::string revision;
  std::vector<std::string> map;
  bool noHeader = false;
  bool check = false;
  std::string format;
};
// unit import <file.csv>
errs::Error runUnitImport(const UnitImportOptions& o, Env& env);

// The --value items (key=value, the key trimmed, the value as it is) over
// a copy of values; a later item for a key wins.
errs::Result<unitfields::Values> mergeUnitValues(unitfields::Values values,
                                                 const std::vector<std::string>& items);

// The stored values, each part field showing the held unit's display name.
unitfields::Values fieldValues(const v1::Unit& u);
// The unit as JSON, times in the listing form.
nlohmann::ordered_json toUnitJSON(const v1::Unit& u);
// The text view of one unit.
void printUnit(std::ostream& out, const v1::Unit& u);

}  // namespace tavrik
