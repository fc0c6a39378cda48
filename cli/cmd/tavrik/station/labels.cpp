/*
 * Turns Station label names typed by the user into the organisation's labels, matching them
 * case-insensitively, and builds the label sets, update requests and texts that the `station
 * label` commands send or print. listStationLabelsCall wraps a cloud session in a callable, and
 * listStationLabels and stationLabelIDs invoke it once each, so tests can pass a plain lambda
 * instead. A refused call goes through stationLabelError to become a user error. withLabels can
 * give a label twice, and uniqueLabelIDs drops the repeat. labelEdit checks the flags first, and
 * labelUpdateRequest then fills every field it was not given from the current label.
 */
#include "cli/cmd/tavrik/station/labels.h"

#include <algorithm>
#include <set>

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/station_match.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

// gRPC status codes matched against the code that errs::FindStatus finds: InvalidArgument,
// NotFound, AlreadyExists and FailedPrecondition.
constexpr int kInvalidArgument = 3;
constexpr int kNotFound = 5;
constexpr int kAlreadyExists = 6;
constexpr int kFailedPrecondition = 9;

}  // namespace

errs::Result<tavrik::v1::StationLabel> findStationLabel(const StationLabels& labels,
                                                        std::string_view name) {
  // A linear scan in list order, so when two labels differ only in case, the earlier one always
  // wins and the later one can never be found by name.
  for (const auto& l : labels) {
    if (textfmt::equalFold(l.name(), name)) return l;
  }
  return errs::User("no Station label named " + textfmt::quote(name) +
                    " — run 'tavrik station label list' to see the labels");
}

errs::Result<LabelList> resolveStationLabels(const StationLabels& labels,
                                             const std::vector<std::string>& names) {
  LabelList out;
  std::set<std::string> seen;
  for (const auto& name : names) {
    auto label = findStationLabel(labels, name);
    // The first unknown name ends the call, so later names are never looked up.
    if (!label) return label.error();
    // Repeats are detected by id, not by the typed name: "rack" and "RACK" give one label, kept
    // where it first appeared.
    if (seen.insert(label->id()).second) out.push_back(std::move(*label));
  }
  return out;
}

errs::Error stationLabelError(const errs::Error& err) {
  auto st = errs::FindStatus(err);
  // An error with no status inside it, such as a failed dial, is returned unchanged.
  if (!st) return err;
  switch (st->code) {
    case kInvalidArgument:
    case kNotFound:
    case kAlreadyExists:
    case kFailedPrecondition:
      // The cloud's message is made terminal-safe before it is shown, and the original error stays
      // as the cause, so unwrapping still gives the full call text.
      return errs::User(textfmt::terminalSafe(st->message), err);
    default:
      return err;
  }
}

ListStationLabelsCall listStationLabelsCall(CloudSession& cloud) {
  // The session is captured by reference, so the callable must not be invoked after the session is
  // gone.
  return [&cloud]() -> errs::Result<tavrik::v1::ListStationLabelsResponse> {
    tavrik::v1::ListStationLabelsResponse resp;
    if (auto err =
            cloud.call("ListStationLabels", &tavrik::v1::AdminService::Stub::ListStationLabels,
                       tavrik::v1::ListStationLabelsRequest(), &resp)) {
      return err;
    }
    return resp;
  };
}

errs::Result<StationLabels> listStationLabels(const ListStationLabelsCall& call) {
  auto reply = call();
  if (!reply) return stationLabelError(reply.error());
  // The labels are moved out of the reply, which is not used again.
  return std::move(*reply->mutable_labels());
}

errs::Result<std::vector<std::string>> stationLabelIDs(const ListStationLabelsCall& call,
                                                       const std::vector<std::string>& names) {
  auto labels = listStationLabels(call);
  if (!labels) return labels.error();
  auto named = resolveStationLabels(*labels, names);
  if (!named) return named.error();
  std::vector<std::string> ids;
  for (const auto& l : *named) ids.push_back(l.id());
  return ids;
}

// Duplicates are kept here: current l1,l2 plus named l2 gives l1,l2,l2, and uniqueLabelIDs trims
// that to l1,l2.
LabelList withLabels(const StationLabels& current, const LabelList& named) {
  LabelList out(current.begin(), current.end());
  out.insert(out.end(), named.begin(), named.end());
  return out;
}

// Matching is by id, so a named label the Station does not carry changes nothing.
LabelList withoutLabels(const StationLabels& current, const LabelList& named) {
  std::set<std::string> drop;
  for (const auto& l : named) drop.insert(l.id());
  LabelList out;
  for (const auto& l : current) {
    if (!drop.contains(l.id())) out.push_back(l);
  }
  return out;
}

std::vector<std::string> uniqueLabelIDs(const LabelList& labels) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& l : labels) {
    if (seen.insert(l.id()).second) ids.push_back(l.id());
  }
  return ids;
}

errs::Result<LabelEdit> labelEdit(const LabelEditFlags& flags) {
  LabelEdit edit;
  // Whether a flag was given decides this, not whether its value is empty, so --name "" sets an
  // empty name.
  if (flags.nameGiven) edit.name = flags.name;
  if (flags.colorGiven) edit.color = flags.color;
  if (flags.descriptionGiven) edit.description = flags.description;
  // The call fails only when all three fields are unset.
  if (!edit.name && !edit.color && !edit.description) {
    return errs::User("say what to change: pass --name, --color or --description");
  }
  return edit;
}

tavrik::v1::UpdateStationLabelRequest labelUpdateRequest(const tavrik::v1::StationLabel& current,
                                                         const LabelEdit& edit) {
  tavrik::v1::UpdateStationLabelRequest req;
  req.set_id(current.id());
  // Each field falls back to the current value, so the request always carries all three fields and
  // only the given ones differ.
  req.set_name(edit.name.value_or(current.name()));
  req.set_color(edit.color.value_or(current.color()));
  req.set_description(edit.description.value_or(current.description()));
  return req;
}

std::string renderStationLabelTable(const StationLabels& labels) {
  std::vector<Row> rows;
  // The name comes styled from styledLabelName, and the colour and description are made
  // terminal-safe.
  for (const auto& l : labels)
    rows.push_back({styledLabelName(l), textfmt::terminalSafe(l.color()),
                    textfmt::terminalSafe(l.description())});
  return renderTableString({"LABEL", "COLOR", "DESCRIPTION"}, rows);
}

std::string deleteStationLabelQuestion(const tavrik::v1::StationLabel& label) {
  return "Delete Station label " + textfmt::quote(label.name()) +
         "? It comes off every Station that carries it.";
}

errs::Result<RawJSON> stationLabelDeletedJSON(const tavrik::v1::StationLabel& label) {
  auto json = protoJSONLine(label);
  if (!json) return json.error();
  // The label JSON from protoJSONLine is spliced into the object text as it is, and a failure
  // there is returned instead.
  return RawJSON{R"({"deleted": true, "label": )" + *json + "}"};
}

std::string stationLabelsNowText(const std::string& shownName,
                                 const tavrik::v1::Controller& returned) {
  // An empty label set gets its own sentence instead of an empty list of names.
  if (returned.station_labels().empty()) return shownName + " carries no labels now.\n";
  return shownName + " now carries " + styledLabelNames(returned.station_labels()) + ".\n";
}

}  // namespace tavrik
