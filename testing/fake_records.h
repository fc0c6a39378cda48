// The cloud's part and unit services on a fake cloud, keeping their records
// between calls as the cloud does: parts with their built-in serial field,
// units found by part and serial number.
//
//   testkit::FakeRecords records(cloud);
//   auto shield = records.addPart("Shield", "1.2", "SH-12", {field("modem", TEXT)});
//   records.addUnit(shield, {{"serial", "SN-1"}});
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrik/v1/part_service.pb.h"
#include "tavrik/v1/unit_service.pb.h"
#include "testing/grpcscript.h"

namespace testkit {

class FakeRecords {
 public:
  // Scripts every call of PartService and UnitService on cloud.
  explicit FakeRecords(ScriptedGrpcServer& cloud);
  ~FakeRecords();
  FakeRecords(const FakeRecords&) = delete;
  FakeRecords& operator=(const FakeRecords&) = delete;

  // A part with the serial field first, then fields; its id is "part-<n>".
  tavrik::v1::Part addPart(const std::string& name, const std::string& revision,
                           const std::string& number,
                           const std::vector<tavrik::v1::PartField>& fields = {});
  // An active unit of the part; its id is a UUID made from a counter and its
  // display name "<name> <revision> - <serial>".
  tavrik::v1::Unit addUnit(const tavrik::v1::Part& part,
                           const std::map<std::string, std::string>& values);
  // Stores the unit as given (replacing the one with its id).
  void putUnit(const tavrik::v1::Unit& unit);

  std::vector<tavrik::v1::Part> parts() const;
  std::vector<tavrik::v1::Unit> units() const;
  tavrik::v1::Unit unit(const std::string& id) const;

  // ListUnits with the filter left unspecified answers active and archived
  // units; CreateUnit(s) refuse a row without a serial number with "serial
  // is required" and answer an existing unit of the part and serial as not
  // created, and refuse the serial number of a deleted unit ("serial number
  // %s belongs to a deleted unit"); CreatePart refuses a part number in use
  // with AlreadyExists.

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A field of a part.
tavrik::v1::PartField partField(const std::string& key, tavrik::v1::PartFieldType type,
                                bool required = false, const std::string& label = "");

}  // namespace testkit
