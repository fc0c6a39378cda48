/*
 * Keeps an in-memory set of parts and units and answers the cloud's PartService and UnitService
 * calls from it. The constructor registers one handler per method on the scripted cloud. Every
 * handler and every test helper locks State's mutex before touching the lists. Parts and units are
 * held in vectors in creation order and are found by linear search on their ids. Unit creation
 * goes through State::create, whether it comes from CreateUnit, CreateUnits or addUnit; create
 * reuses an existing unit of the same part and serial and reports a deleted one as an empty unit.
 */
#include "testing/fake_records.h"

#include <cstdio>
#include <mutex>

namespace testkit {

namespace v1 = tavrik::v1;

namespace {

constexpr char kParts[] = "/tavrik.v1.PartService/";
constexpr char kUnits[] = "/tavrik.v1.UnitService/";

// Fills the last group of a UUID-shaped id with the counter, zero-padded to 12 digits: n = 7 gives
// 00000000-0000-4000-8000-000000000007.
std::string unitID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// The field that store puts first in every part: required, of text type.
v1::PartField serialField() {
  return partField("serial", v1::PART_FIELD_TYPE_TEXT, true, "Serial number");
}

}  // namespace

v1::PartField partField(const std::string& key, v1::PartFieldType type, bool required,
                        const std::string& label) {
  v1::PartField f;
  f.set_key(key);
  f.set_type(type);
  f.set_required(required);
  f.set_label(label);
  return f;
}

// Shared by the registered handlers and the FakeRecords methods. nextPart and nextUnit only grow,
// so ids are not reused after a delete.
struct FakeRecords::State {
  mutable std::mutex mu;
  std::vector<v1::Part> parts;
  std::vector<v1::Unit> units;
  int nextPart = 1;
  int nextUnit = 1;

  // Returns a pointer into parts that stays valid only until that vector next changes; nullptr
  // when no part has the id. unit below works the same way on units.
  v1::Part* part(const std::string& id) {
    for (auto& p : parts) {
      if (p.part_id() == id) return &p;
    }
    return nullptr;
  }
  v1::Unit* unit(const std::string& id) {
    for (auto& u : units) {
      if (u.unit_id() == id) return &u;
    }
    return nullptr;
  }
  // True when another part already uses the number. exceptID lets UpdatePart keep its own number;
  // CreatePart passes an empty exceptID, so every part counts.
  bool numberTaken(const std::string& number, const std::string& exceptID) const {
    for (const auto& p : parts) {
      if (p.part_number() == number && p.part_id() != exceptID) return true;
    }
    return false;
  }
  // The PartSpec as stored: the serial field first, the rest as given.
  void store(v1::Part& p, const v1::PartSpec& spec) {
    p.set_name(spec.name());
    p.set_revision(spec.revision());
    p.set_description(spec.description());
    p.set_part_number(spec.part_number());
    *p.mutable_ports() = spec.ports();
    // Fields are rebuilt: the serial field goes first, and any field with key "serial" in the spec
    // is dropped, so a spec can neither redefine nor repeat it.
    p.clear_fields();
    *p.add_fields() = serialField();
    for (const auto& f : spec.fields()) {
      if (f.key() != "serial") *p.add_fields() = f;
    }
    // updated_at gets the same fixed seconds value on every store, so tests can compare it
    // exactly. created_at is set only in addPart.
    p.mutable_updated_at()->set_seconds(1767225600);
  }
  v1::Part addPart(const v1::PartSpec& spec) {
    v1::Part p;
    // Ids run "part-1", "part-2" and so on, in creation order.
    p.set_part_id("part-" + std::to_string(nextPart++));
    store(p, spec);
    p.mutable_created_at()->set_seconds(1767225600);
    parts.push_back(p);
    return p;
  }
  // The unit of the part with that serial, made when there is none.
  std::pair<v1::Unit, bool> create(const v1::Part& p,
                                   const google::protobuf::Map<std::string, std::string>& values) {
    // A missing serial reads as the empty string, so units without a serial all match one another.
    auto serialOf = [](const google::protobuf::Map<std::string, std::string>& m) {
      auto it = m.find("serial");
      return it == m.end() ? std::string() : it->second;
    };
    const std::string serial = serialOf(values);
    for (const auto& u : units) {
      if (u.part_id() == p.part_id() && serialOf(u.field_values()) == serial) {
        // Callers recognise this case by the empty unit_id of the returned Unit.
        if (u.state() == v1::UNIT_STATE_DELETED) {
          return {v1::Unit(), false};  // the serial number stays reserved to it
        }
        return {u, false};
      }
    }
    v1::Unit u;
    u.set_unit_id(unitID(nextUnit++));
    u.set_part_id(p.part_id());
    u.set_part_name(p.name());
    u.set_part_revision(p.revision());
    *u.mutable_field_values() = values;
    // The display name joins part name, revision and serial: "Shield", "1.2" and "SN-1" give
    // "Shield 1.2 - SN-1".
    u.set_display_name(p.name() + " " + p.revision() + " - " + serial);
    u.set_state(v1::UNIT_STATE_ACTIVE);
    units.push_back(u);
    return {u, true};
  }
};

FakeRecords::FakeRecords(ScriptedGrpcServer& cloud) : state_(std::make_shared<State>()) {
  auto st = state_;
  // Builds the NOT_FOUND status the handlers share, for example "part not found".
  auto notFound = [](const std::string& what) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, what + " not found");
  };
  cloud.onUnary<v1::ListPartsRequest, v1::ListPartsResponse>(
      std::string(kParts) + "ListParts", [st](const auto&, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        // Lists every part in creation order; the request is not read.
        for (const auto& p : st->parts) *resp->add_parts() = p;
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::GetPartRequest, v1::GetPartResponse>(
      std::string(kParts) + "GetPart", [st, notFound](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        v1::Part* p = st->part(req.part_id());
        if (p == nullptr) return notFound("part");
        *resp->mutable_part() = *p;
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::CreatePartRequest, v1::CreatePartResponse>(
      std::string(kParts) + "CreatePart", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        // The spec's number must be free among all parts before the part is made.
        if (st->numberTaken(req.spec().part_number(), "")) {
          return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                              "part number " + req.spec().part_number() + " is taken");
        }
        *resp->mutable_part() = st->addPart(req.spec());
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::UpdatePartRequest, v1::UpdatePartResponse>(
      std::string(kParts) + "UpdatePart", [st, notFound](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        v1::Part* p = st->part(req.part_id());
        if (p == nullptr) return notFound("part");
        // The part's own number is excluded, so an update that keeps its number succeeds.
        if (st->numberTaken(req.spec().part_number(), req.part_id())) {
          return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                              "part number " + req.spec().part_number() + " is taken");
        }
        st->store(*p, req.spec());
        *resp->mutable_part() = *p;
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::DeletePartRequest, v1::DeletePartResponse>(
      std::string(kParts) + "DeletePart", [st, notFound](const auto& req, auto*, const auto&) {
        std::lock_guard lock(st->mu);
        // Only the part is removed; its units stay in the list with its id.
        for (auto it = st->parts.begin(); it != st->parts.end(); ++it) {
          if (it->part_id() == req.part_id()) {
            st->parts.erase(it);
            return grpc::Status::OK;
          }
        }
        return notFound("part");
      });

  cloud.onUnary<v1::ListUnitsRequest, v1::ListUnitsResponse>(
      std::string(kUnits) + "ListUnits", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        for (const auto& u : st->units) {
          bool shown = false;
          // An unspecified or unknown filter shows every unit except deleted ones.
          switch (req.filter()) {
            case v1::UNIT_FILTER_ACTIVE:
              shown = u.state() == v1::UNIT_STATE_ACTIVE;
              break;
            case v1::UNIT_FILTER_ARCHIVED:
              shown = u.state() == v1::UNIT_STATE_ARCHIVED;
              break;
            default:
              shown = u.state() != v1::UNIT_STATE_DELETED;
          }
          if (shown) *resp->add_units() = u;
        }
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::CreateUnitRequest, v1::CreateUnitResponse>(
      std::string(kUnits) + "CreateUnit", [st, notFound](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        v1::Part* p = st->part(req.part_id());
        if (p == nullptr) return notFound("part");
        auto serial = req.field_values().find("serial");
        // A serial that is missing or empty is refused before the store is searched.
        if (serial == req.field_values().end() || serial->second.empty()) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "serial is required");
        }
        // created is false when an existing unit of this part and serial is returned.
        auto [u, created] = st->create(*p, req.field_values());
        if (u.unit_id().empty()) {
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                              "serial number " + serial->second + " belongs to a deleted unit");
        }
        *resp->mutable_unit() = u;
        resp->set_created(created);
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::CreateUnitsRequest, v1::CreateUnitsResponse>(
      std::string(kUnits) + "CreateUnits",
      [st, notFound](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        v1::Part* p = st->part(req.part_id());
        if (p == nullptr) return notFound("part");
        // Each row gets a result carrying its index. A bad row records an error and the loop goes
        // on, so the call itself answers OK unless the part is unknown.
        for (int i = 0; i < req.rows_size(); ++i) {
          v1::UnitRowResult* r = resp->add_results();
          r->set_index(i);
          const auto& values = req.rows(i).field_values();
          auto serial = values.find("serial");
          if (serial == values.end() || serial->second.empty()) {
            r->set_error("serial is required");
            continue;
          }
          auto [u, created] = st->create(*p, values);
          if (u.unit_id().empty()) {
            r->set_error("serial number " + serial->second + " belongs to a deleted unit");
            continue;
          }
          *r->mutable_unit() = u;
          r->set_created(created);
        }
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::UpdateUnitRequest, v1::UpdateUnitResponse>(
      std::string(kUnits) + "UpdateUnit", [st, notFound](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        v1::Unit* u = st->unit(req.unit_id());
        if (u == nullptr) return notFound("unit");
        *u->mutable_field_values() = req.field_values();
        if (req.has_reference()) u->set_reference(req.reference());
        *resp->mutable_unit() = *u;
        return grpc::Status::OK;
      });
  // Moves each listed unit, in order, from state from to state to, and appends the changed unit
  // when units is not null. The first unknown id, or a unit in another state, ends the call with
  // an error; units already moved before it keep their new state. The message says "is not in use"
  // when from is ACTIVE and "is not archived" otherwise.
  auto setState = [st, notFound](const auto& ids, v1::UnitState from, v1::UnitState to,
                                 auto* units) {
    std::lock_guard lock(st->mu);
    for (const auto& id : ids) {
      v1::Unit* u = st->unit(id);
      if (u == nullptr) return notFound("unit");
      if (u->state() != from) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            u->display_name() + " is not " +
                                (from == v1::UNIT_STATE_ACTIVE ? "in use" : "archived"));
      }
      u->set_state(to);
      u->mutable_state_changed_at()->set_seconds(1767225600);
      if (units != nullptr) *units->Add() = *u;
    }
    return grpc::Status::OK;
  };
  cloud.onUnary<v1::ArchiveUnitsRequest, v1::ArchiveUnitsResponse>(
      std::string(kUnits) + "ArchiveUnits", [setState](const auto& req, auto* resp, const auto&) {
        return setState(req.unit_ids(), v1::UNIT_STATE_ACTIVE, v1::UNIT_STATE_ARCHIVED,
                        resp->mutable_units());
      });
  cloud.onUnary<v1::UnarchiveUnitsRequest, v1::UnarchiveUnitsResponse>(
      std::string(kUnits) + "UnarchiveUnits", [setState](const auto& req, auto* resp, const auto&) {
        return setState(req.unit_ids(), v1::UNIT_STATE_ARCHIVED, v1::UNIT_STATE_ACTIVE,
                        resp->mutable_units());
      });
  // Deletion only takes archived units. The null pointer tells setState to collect nothing,
  // because the response carries no units.
  cloud.onUnary<v1::DeleteUnitsRequest, v1::DeleteUnitsResponse>(
      std::string(kUnits) + "DeleteUnits", [setState](const auto& req, auto*, const auto&) {
        return setState(req.unit_ids(), v1::UNIT_STATE_ARCHIVED, v1::UNIT_STATE_DELETED,
                        static_cast<google::protobuf::RepeatedPtrField<v1::Unit>*>(nullptr));
      });
}

FakeRecords::~FakeRecords() = default;

v1::Part FakeRecords::addPart(const std::string& name, const std::string& revision,
                              const std::string& number, const std::vector<v1::PartField>& fields) {
  v1::PartSpec spec;
  spec.set_name(name);
  spec.set_revision(revision);
  spec.set_part_number(number);
  for (const auto& f : fields) *spec.add_fields() = f;
  std::lock_guard lock(state_->mu);
  return state_->addPart(spec);
}

// Goes through create without a serial check. An existing unit of the part and serial comes back
// as it is, and a deleted one gives an empty Unit.
v1::Unit FakeRecords::addUnit(const v1::Part& part,
                              const std::map<std::string, std::string>& values) {
  google::protobuf::Map<std::string, std::string> m;
  for (const auto& [k, v] : values) m[k] = v;
  std::lock_guard lock(state_->mu);
  return state_->create(part, m).first;
}

// Stores the unit without any check, so a test can give it any state or id.
void FakeRecords::putUnit(const v1::Unit& unit) {
  std::lock_guard lock(state_->mu);
  if (v1::Unit* u = state_->unit(unit.unit_id())) {
    *u = unit;
  } else {
    state_->units.push_back(unit);
  }
}

std::vector<v1::Part> FakeRecords::parts() const {
  std::lock_guard lock(state_->mu);
  return state_->parts;
}

std::vector<v1::Unit> FakeRecords::units() const {
  std::lock_guard lock(state_->mu);
  return state_->units;
}

// An unknown id gives a default Unit with an empty unit_id.
v1::Unit FakeRecords::unit(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  for (const auto& u : state_->units) {
    if (u.unit_id() == id) return u;
  }
  return {};
}

}  // namespace testkit
