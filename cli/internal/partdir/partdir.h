// The organization's parts as the part and unit commands share them: the
// part directory with its number and id look-ups, the choice of one part by
// name and revision, and what a refused part call means to the user.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "tavrik/v1/part_service.pb.h"

namespace tavrik {

// The parts as ListParts returned them, in that order.
class PartDirectory {
 public:
  PartDirectory() = default;
  explicit PartDirectory(std::vector<v1::Part> parts);

  const std::vector<v1::Part>& parts() const { return parts_; }
  bool empty() const { return parts_.empty(); }

  // The id of the first part numbered exactly so; else the user error "no
  // part has the part number %q ...".
  errs::Result<std::string> idOf(std::string_view number) const;
  // The part number of the first part with that id (even an empty one); the
  // id itself when no part has it.
  std::string numberOf(std::string_view id) const;
  std::vector<std::string> numbersOf(
      const google::protobuf::RepeatedPtrField<std::string>& ids) const;

 private:
  std::vector<v1::Part> parts_;
  std::unordered_map<std::string, size_t> byID_;  // first part of each id
};

// The one part named name with that revision, byte for byte or, with
// ignoreCase, under simple case folding. None or several are user errors
// that name them (several with their part numbers in list order).
errs::Result<const v1::Part*> pickPart(const std::vector<v1::Part>& parts, std::string_view name,
                                       std::string_view revision, bool ignoreCase);

// A field that holds another unit.
bool isPartField(const v1::PartField& f);

// A refused part call for the user: the cloud's message for a bad or
// clashing PartSpec (InvalidArgument, AlreadyExists), "parts are not enabled
// for this organization" for Unimplemented; anything else unchanged.
errs::Error partError(const errs::Error& err);

}  // namespace tavrik
