// Station labels by name: look-up, resolution of several names, the label
// set a Station ends up with, the label table, and how refused label calls
// read for the user.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tavrik/station/table.h"
#include "cli/internal/cmdutil/output.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/v1/admin_service.pb.h"
#include "tavrik/v1/types.pb.h"

namespace tavrik {

class CloudSession;

using LabelList = std::vector<tavrik::v1::StationLabel>;

// The first label whose name equals name ignoring case; else the user error
// "no Station label named %q — run 'tavrik station label list' to see the labels".
errs::Result<tavrik::v1::StationLabel> findStationLabel(const StationLabels& labels,
                                                        std::string_view name);

// Each name through findStationLabel in order, each label (by id) once; the
// first unknown name fails the whole call.
errs::Result<LabelList> resolveStationLabels(const StationLabels& labels,
                                             const std::vector<std::string>& names);

// A refused label call (InvalidArgument, NotFound, AlreadyExists or
// FailedPrecondition) as a user error showing the cloud's message, its
// cause the error itself; any other error unchanged.
errs::Error stationLabelError(const errs::Error& err);

// Sends one ListStationLabels request and gives its answer; a failure is
// "ListStationLabels: %w".
using ListStationLabelsCall = std::function<errs::Result<tavrik::v1::ListStationLabelsResponse>()>;
// The ListStationLabels request on the session, which must outlive it.
ListStationLabelsCall listStationLabelsCall(CloudSession& cloud);

// The organisation's labels; a failed call goes through stationLabelError.
errs::Result<StationLabels> listStationLabels(const ListStationLabelsCall& call);

// The ids of the named labels: the list, then resolveStationLabels.
errs::Result<std::vector<std::string>> stationLabelIDs(const ListStationLabelsCall& call,
                                                       const std::vector<std::string>& names);

// What `station label add` and `remove` make of a Station's labels: the
// current ones followed by the named ones, or the current ones without
// every label whose id is among the named ones.
LabelList withLabels(const StationLabels& current, const LabelList& named);
LabelList withoutLabels(const StationLabels& current, const LabelList& named);
// The ids in order, each once: what SetStationLabels is sent.
std::vector<std::string> uniqueLabelIDs(const LabelList& labels);

// What `station label edit` was told to change; a flag counts when it was
// given, also with an empty value.
struct LabelEdit {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> description;
};
// The --name, --color and --description flags and whether each was given.
struct LabelEditFlags {
  std::string name;
  std::string color;
  std::string description;
  bool nameGiven = false;
  bool colorGiven = false;
  bool descriptionGiven = false;
};
// The given flags; fails with the user error "say what to change: pass
// --name, --color or --description" when none was given.
errs::Result<LabelEdit> labelEdit(const LabelEditFlags& flags);
// The current label with the given fields replaced.
tavrik::v1::UpdateStationLabelRequest labelUpdateRequest(const tavrik::v1::StationLabel& current,
                                                         const LabelEdit& edit);

// The table of `station label list` (LABEL in its colour, COLOR, DESCRIPTION),
// not fitted to the terminal.
std::string renderStationLabelTable(const StationLabels& labels);

// The question `station label delete` asks before it deletes.
std::string deleteStationLabelQuestion(const tavrik::v1::StationLabel& label);

// The JSON answer of `station label delete`: {"deleted": true, "label": ...}
// with the label in the protocol mapping, default values included.
// Write it with writeJSONValue.
errs::Result<RawJSON> stationLabelDeletedJSON(const tavrik::v1::StationLabel& label);

// What `station label add` and `remove` print: "%s now carries %s.\n" with
// the coloured label names, or "%s carries no labels now.\n".
std::string stationLabelsNowText(const std::string& shownName,
                                 const tavrik::v1::Controller& returned);

}  // namespace tavrik
