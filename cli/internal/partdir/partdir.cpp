/*
 * Looks up the organization's parts by part number or by id, picks one part by name and revision,
 * and turns refused part calls into user errors. The constructor builds the id index once, so
 * numberOf is a hash look-up while idOf scans the list. pickPart and partError work without a
 * directory.
 */
#include "cli/internal/partdir/partdir.h"

#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

constexpr int kInvalidArgument = 3;
constexpr int kAlreadyExists = 6;
constexpr int kUnimplemented = 12;

}  // namespace

PartDirectory::PartDirectory(std::vector<v1::Part> parts) : parts_(std::move(parts)) {
  // try_emplace keeps the first index when an id repeats, so ids [a, b, a] map a to 0 and numberOf
  // reports the earliest part.
  for (size_t i = 0; i < parts_.size(); ++i) byID_.try_emplace(parts_[i].part_id(), i);
}

errs::Result<std::string> PartDirectory::idOf(std::string_view number) const {
  for (const auto& p : parts_) {
    // A linear scan in list order, so the first part with that number wins and repeated numbers go
    // unnoticed.
    if (p.part_number() == number) return p.part_id();
  }
  return errs::User("no part has the part number " + textfmt::quote(number) +
                    " — run 'tavrik part list' to see them");
}

std::string PartDirectory::numberOf(std::string_view id) const {
  auto it = byID_.find(std::string(id));
  // An unknown id comes back as itself, so callers always have text to print.
  return it == byID_.end() ? std::string(id) : parts_[it->second].part_number();
}

std::vector<std::string> PartDirectory::numbersOf(
    const google::protobuf::RepeatedPtrField<std::string>& ids) const {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // The output keeps the order and length of ids, with an unknown id standing for itself.
  for (const auto& id : ids) out.push_back(numberOf(id));
  return out;
}

errs::Result<const v1::Part*> pickPart(const std::vector<v1::Part>& parts, std::string_view name,
                                       std::string_view revision, bool ignoreCase) {
  // The flag is captured by value, so name and revision are compared the same way.
  auto same = [ignoreCase](std::string_view a, std::string_view b) {
    return ignoreCase ? textfmt::equalFold(a, b) : a == b;
  };
  std::vector<const v1::Part*> found;
  for (const auto& p : parts) {
    // The pointers point into parts and are valid only while that vector is unchanged.
    if (same(p.name(), name) && same(p.revision(), revision)) found.push_back(&p);
  }
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    return errs::User("no part " + textfmt::quote(name) + " revision " + textfmt::quote(revision) +
                      " — run 'tavrik part list' to see them");
  }
  // Builds the list shown in the error, such as "P1, P2", with each number made terminal-safe.
  std::string numbers;
  for (const auto* p : found) {
    if (!numbers.empty()) numbers += ", ";
    numbers += textfmt::terminalSafe(p->part_number());
  }
  return errs::User(std::to_string(found.size()) + " parts are named " + textfmt::quote(name) +
                    " revision " + textfmt::quote(revision) + " (part numbers " + numbers +
                    ") — change the name or revision of all but one in the Web UI so this "
                    "command can tell them apart");
}

bool isPartField(const v1::PartField& f) { return f.type() == v1::PART_FIELD_TYPE_PART; }

errs::Error partError(const errs::Error& err) {
  auto st = errs::FindStatus(err);
  // An error that carries no status passes through unchanged.
  if (!st) return err;
  switch (st->code) {
    case kInvalidArgument:
    case kAlreadyExists:
      // The original error stays attached as the cause.
      return errs::User(textfmt::terminalSafe(st->message), err);
    case kUnimplemented:
      return errs::User("parts are not enabled for this organization", err);
    default:
      return err;
  }
}

}  // namespace tavrik
