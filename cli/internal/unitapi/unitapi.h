// The units as the unit commands and `station unit` reach them: the unit
// client bundle over the run's cloud session, what a refused unit call
// means to the user, finding one unit by name or search, and the resolver
// that turns a part field's serial number into the id of the unit it names.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/partdir/partdir.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/unitfields/unitfields.h"
#include "tavrik/v1/unit_service.grpc.pb.h"

namespace tavrik {

// A refused unit, part or Station-unit call for the user: the cloud's
// message for InvalidArgument, AlreadyExists and FailedPrecondition, "Unit
// tracking is not enabled for this organization" for Unimplemented;
// anything else unchanged.
errs::Error unitError(const errs::Error& err);

// The units whose search text (display name, part, revision and stored
// values, lowered) holds every word, lowered; all of them for no words.
std::vector<const v1::Unit*> matchUnits(const std::vector<v1::Unit>& units,
                                        const std::vector<std::string>& words);
// The unit the words name: the first whose display name equals them joined
// by blanks, ignoring case; else the one unit the search finds. None or
// several are user errors (several named, five at most).
errs::Result<v1::Unit> oneUnit(const std::vector<v1::Unit>& units,
                               const std::vector<std::string>& words);

// Turns the values of part fields, written as a serial number or as
// <part number>:<serial number>, into the ids of the units they name.
// Built once per command over the organization's units and parts.
class PartValueResolver {
 public:
  PartValueResolver(unitfields::Fields fields, std::vector<v1::Unit> units, PartDirectory parts);

  // The values with each part field's non-empty value replaced by a unit
  // id; with only, just the part fields whose keys it holds. The first
  // value that names no unit, or several, fails it.
  errs::Result<unitfields::Values> resolve(unitfields::Values values,
                                           const std::set<std::string>* only = nullptr) const;
  // The unit one value of a part field names, among the units of the
  // field's parts.
  errs::Result<std::string> unitFor(const v1::PartField& f, std::string_view value) const;

  // Failures no longer quote the value: for values read from a file, which
  // may hold a secret where a column was mapped to the wrong field.
  void hideValues() { hideValues_ = true; }

 private:
  unitfields::Fields fields_;
  std::vector<v1::Unit> units_;
  PartDirectory parts_;
  // Units by serial number and by qualified name, in list order.
  std::unordered_map<std::string, std::vector<size_t>> bySerial_;
  std::unordered_map<std::string, std::vector<size_t>> byQualified_;
  std::vector<std::string> qualified_;
  bool hideValues_ = false;
};

// resolve through a resolver, or the values as they are without one.
errs::Result<unitfields::Values> resolvePartValues(const std::optional<PartValueResolver>& r,
                                                   unitfields::Values values,
                                                   const std::set<std::string>* only = nullptr);

// The organization's part list, as a command has it or fetches it.
using PartsSource = std::function<errs::Result<PartDirectory>()>;

// The part named by --part and --revision, and the list it was found in.
struct FoundPart {
  v1::Part part;
  PartDirectory all;
};

// The unit client bundle: the unit, part and administration calls on the
// run's one cloud session, which the environment closes on every way out.
class UnitAPI {
 public:
  // Opens the run's cloud session; its failure as it is.
  static errs::Result<UnitAPI> open(CloudSession& cloud);

  CloudSession& cloud() { return *cloud_; }

  // One call, its failure named by the call and mapped by unitError.
  template <class Stub, class Req, class Resp>
  [[nodiscard]] errs::Error call(std::string_view method,
                                 grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*),
                                 const Req& req, Resp* resp) {
    return unitError(cloud_->call(method, fn, req, resp));
  }

  errs::Result<std::vector<v1::Unit>> listUnits(v1::UnitFilter filter);
  errs::Result<PartDirectory> listParts();
  // Both names must be given; then the one part of that name and revision,
  // ignoring case.
  errs::Result<FoundPart> findPart(const std::string& name, const std::string& revision);
  // oneUnit among the units the filter lists. When none or several match
  // there, a unit the words name in the other state is reported as "%s is
  // in use, not archived" or "%s is archived".
  errs::Result<v1::Unit> oneUnitInState(v1::UnitFilter filter,
                                        const std::vector<std::string>& words);
  // No resolver, and nothing fetched, when no part field is to be resolved:
  // none in the part, or, with keys, none among them. Otherwise one over
  // every unit and the parts from parts.
  errs::Result<std::optional<PartValueResolver>> newPartValueResolver(
      const v1::Part& part, const PartsSource& parts, const std::set<std::string>* keys = nullptr);

 private:
  explicit UnitAPI(CloudSession& cloud) : cloud_(&cloud) {}
  CloudSession* cloud_;
};

}  // namespace tavrik
