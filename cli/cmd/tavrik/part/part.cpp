// The part group: the organization's part types with their ports and fields.
#include "cli/cmd/tavrik/part/part.h"

#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/partdir/partdir.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/part_service.grpc.pb.h"

namespace tavrik {

// The words of the part protocols, in number order (unspecified left out).
// Fixed here so building the help text needs no descriptors; part_test.cpp
// holds the list to the schema.
std::span<const std::string_view> partProtocolTokens() {
  // The array has static storage, so the span returned below stays valid for the whole run.
  static constexpr std::string_view kTokens[] = {
      "gpio", "uart", "i2c", "spi", "jtag", "can", "ethernet", "wifi", "usb", "power", "hdmi",
  };
  return kTokens;
}

namespace {

// An empty span gives an empty string; the separator goes only between tokens, so {"gpio", "uart"}
// gives "gpio, uart".
std::string joinTokens(std::span<const std::string_view> tokens) {
  std::string joined;
  for (std::string_view token : tokens) {
    if (!joined.empty()) joined += ", ";
    joined += token;
  }
  return joined;
}

// The syntax of --port, --field, --choices and --label, shared by create and edit.
std::string partSpecHelp() {
  // The protocol list is spliced between two merged literals. The + works because joinTokens
  // returns a std::string.
  return "Ports and fields:\n"
         "  --port name:protocol[:Display name]\n"
         "      Protocols: " +
         joinTokens(partProtocolTokens()) +
         ".\n"
         "  --field key:type[!]\n"
         "      Types: text, number, boolean, choice and part.\n"
         "      A trailing ! makes the field required.\n"
         "      Every part has a built-in serial text field, so do not add one.\n"
         "  --choices key=a,b,c\n"
         "      The options of a choice field, or the part numbers of the parts a\n"
         "      part field may hold.\n"
         "  --label key=Text\n"
         "      The name a person reads for a field.";
}

// --description, --port, --field, --choices and --label of create and edit.
struct PartSpecFlags {
  std::string description;
  // This is set only when --description appears on the command line. It lets edit tell
  // --description "" (clear it) apart from no flag (keep it).
  bool descriptionGiven = false;
  // These hold the raw flag strings. specEdit parses ports and fields; applyFieldExtras applies
  // choices and labels.
  std::vector<std::string> ports;
  std::vector<std::string> fields;
  std::vector<std::string> choices;
  std::vector<std::string> labels;
};

// Create and edit both bind through this, so the five flags are spelled and described alike in
// both.
void bindPartSpec(FlagBinder& f, PartSpecFlags& o) {
  f.string(&o.description, "description", "", "", "what the part is");
  f.given(&o.descriptionGiven, "description");
  f.stringArray(&o.ports, "port", "", {}, "a port, as name:protocol[:Display name] (repeatable)");
  f.stringArray(&o.fields, "field", "", {}, "a field, as key:type[!] (repeatable)");
  f.stringArray(&o.choices, "choices", "", {},
                "the options of a choice field, or the part numbers a part field may hold, as "
                "key=a,b,c (repeatable)");
  f.stringArray(&o.labels, "label", "", {}, "a field's display name, as key=Text (repeatable)");
}

using Stub = v1::PartService::Stub;

// The part commands' view of the cloud: the calls, and the part list
// fetched at most once per command.
class PartAPI {
 public:
  // Opens the run's cloud session.
  static errs::Result<PartAPI> open(Env& env) {
    // The error is returned before any PartAPI exists. The constructor is private, so open is the
    // only way to get one.
    if (auto err = env.cloud().open()) return err;
    return PartAPI(env.cloud());
  }

  // The cache is filled only on success. After a failed ListParts, dir_ stays empty and a later
  // call tries again. The returned pointer points into dir_, so it is valid only while this
  // PartAPI lives.
  errs::Result<const PartDirectory*> list() {
    if (dir_) return &*dir_;
    v1::ListPartsResponse resp;
    // ListParts goes through partError, like every call made with call() below.
    if (auto err = cloud_->call("ListParts", &Stub::ListParts, v1::ListPartsRequest(), &resp)) {
      return partError(err);
    }
    // Moving each Part out of the response saves copying every message into the directory.
    auto* parts = resp.mutable_parts();
    dir_.emplace(std::vector<v1::Part>(std::make_move_iterator(parts->begin()),
                                       std::make_move_iterator(parts->end())));
    return &*dir_;
  }
  // The lambda captures this, so it must not be used after this PartAPI is gone or moved. It
  // fetches the list only if the source is actually called.
  PartDirectorySource source() {
    return [this] { return list(); };
  }

  // The part named exactly so, from a list fetched by this command.
  errs::Result<v1::Part> find(const std::string& name, const std::string& revision) {
    // Fetching through list() also fills dir_, so dir() is the full list for the rest of the
    // command.
    auto dir = list();
    if (!dir) return dir.error();
    auto part = pickPart((*dir)->parts(), name, revision, false);
    if (!part) return part.error();
    // pickPart's result dereferences to a Part inside the directory. Returning it by value gives
    // the caller a copy that does not depend on the cache.
    return **part;
  }

  // Fetches the list when a field is a part field, so the answer's part
  // numbers can be shown.
  errs::Error prefetch(const google::protobuf::RepeatedPtrField<v1::PartField>& fields) {
    // The first part field is enough to trigger the fetch; with no part fields, nothing is fetched
    // and no error is possible. Create calls this before CreatePart so that toPartJSON can then
    // find part numbers in dir().
    for (const auto& f : fields) {
      if (isPartField(f)) return list().error();
    }
    return {};
  }

  // The list as fetched so far: empty when it was never needed.
  const PartDirectory& dir() const { return dir_ ? *dir_ : empty_; }

  // Req and Resp are deduced from the stub's member pointer, so a request of the wrong type does
  // not compile.
  template <class Req, class Resp>
  errs::Error call(std::string_view method,
                   grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*),
                   const Req& req, Resp* resp) {
    return partError(cloud_->call(method, fn, req, resp));
  }

 private:
  // Only the pointer is kept, so the CloudSession from env must outlive this object.
  explicit PartAPI(CloudSession& cloud) : cloud_(&cloud) {}

  CloudSession* cloud_;
  std::optional<PartDirectory> dir_;
  PartDirectory empty_;
};

errs::Error requirePartNumber(const std::string& number) {
  // A value of only spaces counts as missing: "  " fails here. A non-blank value is sent as given,
  // untrimmed.
  if (textfmt::trimSpace(number).empty()) {
    return errs::User("give the part number with --part-number");
  }
  return {};
}

// The PartSpec's ports and fields from a parsed edit; absent lists stay as they are.
void applyEdit(v1::PartSpec& spec, const SpecEdit& edit) {
  // A list that is present replaces the whole list in spec, even when it is empty. An absent list
  // leaves spec's list as it was.
  if (edit.ports) {
    spec.clear_ports();
    for (const auto& p : *edit.ports) *spec.add_ports() = p;
  }
  if (edit.fields) {
    spec.clear_fields();
    for (const auto& f : *edit.fields) *spec.add_fields() = f;
  }
}

struct PartListOptions {
  std::string format;
};

// The format is checked before the cloud session opens, so a bad --format fails without any
// network call.
errs::Error runPartList(const PartListOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto api = PartAPI::open(env);
  if (!api) return api.error();
  auto dir = api->list();
  if (!dir) return dir.error();
  const auto& parts = (*dir)->parts();
  // JSON output is an array even when there are no parts, so an empty organization prints [].
  if (*json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& p : parts) all.push_back(toPartJSON(p, **dir));
    return writeJSONValue(env.out, all);
  }
  // Text output prints a sentence instead of a table with only its header.
  if (parts.empty()) {
    env.out << "No parts.\n";
    return {};
  }
  std::vector<Row> rows;
  rows.reserve(parts.size());
  for (const auto& p : parts) {
    // Every text cell goes through terminalSafe. A missing updated_at is passed as nullptr, and
    // formatTimestamp decides what it shows.
    rows.push_back({textfmt::terminalSafe(p.name()), textfmt::terminalSafe(p.revision()),
                    textfmt::terminalSafe(p.part_number()), std::to_string(p.ports_size()),
                    std::to_string(p.fields_size()),
                    formatTimestamp(p.has_updated_at() ? &p.updated_at() : nullptr)});
  }
  renderTable({"NAME", "REVISION", "PART NUMBER", "PORTS", "FIELDS", "UPDATED"}, rows, env.out);
  return {};
}

std::unique_ptr<Command> newPartListCommand() {
  return makeVerb<PartListOptions>({
      .use = "list",
      .shortHelp = "List parts",
      .args = cmdline::NoArgs(),
      .flags = [](FlagBinder& f, PartListOptions& o) { addFormatFlag(f, &o.format); },
      .run = runPartList,
  });
}

struct PartShowOptions {
  std::vector<std::string> args;
  std::string format;
};

errs::Error runPartShow(const PartShowOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto api = PartAPI::open(env);
  if (!api) return api.error();
  // ExactArgs(2) guarantees both indexes exist. find fetches the list, so dir() below holds every
  // part.
  auto part = api->find(o.args[0], o.args[1]);
  if (!part) return part.error();
  if (*json) return writeJSONValue(env.out, toPartJSON(*part, api->dir()));
  writePart(env.out, *part, api->dir());
  return {};
}

std::unique_ptr<Command> newPartShowCommand() {
  return makeVerb<PartShowOptions>({
      .use = "show <name> <revision>",
      .shortHelp = "Show one part with its ports and fields",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, PartShowOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
          },
      .run = runPartShow,
  });
}

struct PartCreateOptions {
  std::vector<std::string> args;
  std::string format;
  PartSpecFlags spec;
  std::string partNumber;
};

// Every check that needs no network comes first: the format, the parsing of --port and --field,
// and the part number. A malformed flag fails before the session opens.
errs::Error runPartCreate(const PartCreateOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto edit = specEdit(o.spec.ports, o.spec.fields);
  if (!edit) return edit.error();
  if (auto err = requirePartNumber(o.partNumber)) return err;
  auto api = PartAPI::open(env);
  if (!api) return api.error();

  v1::CreatePartRequest req;
  v1::PartSpec& spec = *req.mutable_spec();
  spec.set_name(o.args[0]);
  spec.set_revision(o.args[1]);
  spec.set_part_number(o.partNumber);
  spec.set_description(o.spec.description);
  // applyFieldExtras runs after applyEdit because it changes the fields that applyEdit just put
  // into spec.
  applyEdit(spec, *edit);
  if (auto err =
          applyFieldExtras(spec.mutable_fields(), o.spec.choices, o.spec.labels, api->source())) {
    return err;
  }
  // Without this fetch, dir() would be empty and the JSON below could not show part fields' parts
  // by part number.
  if (auto err = api->prefetch(spec.fields())) return err;
  v1::CreatePartResponse resp;
  if (auto err = api->call("CreatePart", &Stub::CreatePart, req, &resp)) return err;
  if (*json) return writeJSONValue(env.out, toPartJSON(resp.part(), api->dir()));
  // The confirmation repeats the arguments; it does not read them back from the response.
  env.out << "Created part " << o.args[0] << " revision " << o.args[1] << ".\n";
  return {};
}

std::unique_ptr<Command> newPartCreateCommand() {
  return makeVerb<PartCreateOptions>({
      .use = "create <name> <revision>",
      .shortHelp = "Create a part",
      .longHelp = "Create a part.\n\n" + partSpecHelp() +
                  "\n\n"
                  "Examples:\n"
                  "  tavrik part create Shield 1.2 --part-number SH-0012 \\\n"
                  "      --port \"console:uart:Debug console\" --port power_btn:gpio \\\n"
                  "      --field ram_gb:choice --choices ram_gb=2,4,8\n"
                  "  tavrik part create Carrier A --part-number CR-000A \\\n"
                  "      --field som:part! --choices som=SOM-1.2,SOM-1.3",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, PartCreateOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            bindPartSpec(f, o.spec);
            f.string(&o.partNumber, "part-number", "", "",
                     "the part number the hardware is built and ordered under, unique in the "
                     "organization (required)");
          },
      .run = runPartCreate,
  });
}

struct PartEditOptions {
  std::vector<std::string> args;
  std::string format;
  PartSpecFlags spec;
  std::string partNumber;
  std::string rename;
  std::string revision;
  bool partNumberGiven = false;
  bool renameGiven = false;
  bool revisionGiven = false;
};

errs::Error runPartEdit(const PartEditOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto edit = specEdit(o.spec.ports, o.spec.fields);
  if (!edit) return edit.error();
  // --choices or --label alone also counts as a change. An empty --port or --field list that was
  // actually given makes edit->ports or edit->fields present, so it counts as a change too.
  if (!o.renameGiven && !o.revisionGiven && !o.partNumberGiven && !o.spec.descriptionGiven &&
      !edit->ports && !edit->fields && o.spec.choices.empty() && o.spec.labels.empty()) {
    return errs::User("nothing to change — see 'tavrik part edit --help'");
  }
  auto api = PartAPI::open(env);
  if (!api) return api.error();
  // The whole PartSpec is sent back, so it starts from the part as this command read it.
  auto part = api->find(o.args[0], o.args[1]);
  if (!part) return part.error();

  v1::UpdatePartRequest req;
  // The id comes from the part that find just read, and the name and revision in spec may change
  // below.
  req.set_part_id(part->part_id());
  v1::PartSpec& spec = *req.mutable_spec();
  // The spec starts as a copy of the part without its built-in serial field, so flags that were
  // not given keep the stored values.
  spec = specFromPart(*part);
  // A flag that was given applies even when its value is empty; --rename "" sends an empty name.
  if (o.renameGiven) spec.set_name(o.rename);
  if (o.revisionGiven) spec.set_revision(o.revision);
  if (o.partNumberGiven) spec.set_part_number(o.partNumber);
  if (o.spec.descriptionGiven) spec.set_description(o.spec.description);
  // The order matters: whole lists are replaced first, then --choices and --label change the
  // fields the part ends up with, as the help text says.
  applyEdit(spec, *edit);
  if (auto err =
          applyFieldExtras(spec.mutable_fields(), o.spec.choices, o.spec.labels, api->source())) {
    return err;
  }
  v1::UpdatePartResponse resp;
  if (auto err = api->call("UpdatePart", &Stub::UpdatePart, req, &resp)) return err;
  // dir() was already filled by find, so part fields in the answer can be shown by part number
  // without another fetch.
  if (*json) return writeJSONValue(env.out, toPartJSON(resp.part(), api->dir()));
  // spec's name and revision are printed, so a rename or new revision shows its new values.
  env.out << "Updated part " << textfmt::terminalSafe(spec.name()) << " revision "
          << textfmt::terminalSafe(spec.revision()) << ".\n";
  return {};
}

std::unique_ptr<Command> newPartEditCommand() {
  return makeVerb<PartEditOptions>({
      .use = "edit <name> <revision>",
      .shortHelp = "Change a part",
      .longHelp = "Change a part. Every change in one command is applied together.\n\n"
                  "--port replaces every port and --field replaces every field, so give the whole\n"
                  "list. --choices and --label change the fields the part ends up with.\n\n" +
                  partSpecHelp() +
                  "\n\n"
                  "Example:\n"
                  "  tavrik part edit Shield 1.2 --revision 1.3 --part-number SH-0013",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, PartEditOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            bindPartSpec(f, o.spec);
            f.string(&o.partNumber, "part-number", "", "", "new part number");
            f.string(&o.rename, "rename", "", "", "new product name");
            f.string(&o.revision, "revision", "", "", "new revision");
            f.given(&o.partNumberGiven, "part-number");
            f.given(&o.renameGiven, "rename");
            f.given(&o.revisionGiven, "revision");
          },
      .run = runPartEdit,
  });
}

struct PartNewRevisionOptions {
  std::vector<std::string> args;
  std::string format;
  std::string partNumber;
};

errs::Error runPartNewRevision(const PartNewRevisionOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  if (auto err = requirePartNumber(o.partNumber)) return err;
  auto api = PartAPI::open(env);
  if (!api) return api.error();
  // The source part must exist; its copy keeps the product name, ports, fields and description.
  auto part = api->find(o.args[0], o.args[1]);
  if (!part) return part.error();

  v1::CreatePartRequest req;
  v1::PartSpec& spec = *req.mutable_spec();
  spec = specFromPart(*part);
  // Only the revision and part number differ from the source. CreatePart adds a new part and
  // leaves the source as it is.
  spec.set_revision(o.args[2]);
  spec.set_part_number(o.partNumber);
  v1::CreatePartResponse resp;
  if (auto err = api->call("CreatePart", &Stub::CreatePart, req, &resp)) return err;
  if (*json) return writeJSONValue(env.out, toPartJSON(resp.part(), api->dir()));
  // The message names the new revision first and the revision it was copied from second.
  env.out << "Created " << o.args[0] << " revision " << o.args[2] << " from revision " << o.args[1]
          << ".\n";
  return {};
}

std::unique_ptr<Command> newPartNewRevisionCommand() {
  return makeVerb<PartNewRevisionOptions>({
      .use = "new-revision <name> <from-revision> <new-revision>",
      .shortHelp = "Copy a part as a new revision",
      .longHelp = "Copy a part, with its ports and fields, as a new revision of the same product.\n"
                  "The copy needs a part number of its own, because the copied part keeps its\n"
                  "own. Change what differs afterwards with 'tavrik part edit'.\n\n"
                  "Example:\n"
                  "  tavrik part new-revision Shield 1.2 1.3 --part-number SH-0013",
      .args = cmdline::ExactArgs(3),
      .flags =
          [](FlagBinder& f, PartNewRevisionOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.string(&o.partNumber, "part-number", "", "",
                     "the new revision's part number, unique in the organization (required)");
          },
      .run = runPartNewRevision,
  });
}

struct PartDeleteOptions {
  std::vector<std::string> args;
  std::string format;
  bool force = false;
};

errs::Error runPartDelete(const PartDeleteOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto api = PartAPI::open(env);
  if (!api) return api.error();
  // Looking the part up first makes a missing part fail before anyone is asked to confirm.
  auto part = api->find(o.args[0], o.args[1]);
  if (!part) return part.error();
  if (!o.force) {
    auto yes = confirmPrompt(env, "Delete part " + textfmt::quote(o.args[0]) + " revision " +
                                      textfmt::quote(o.args[1]) + "?");
    // An error here ends the command with that error. The end-to-end test shows this when stdin is
    // not a terminal.
    if (!yes) return yes.error();
    // Declining counts as success: nothing is deleted and nothing is printed.
    if (!*yes) return {};
  }
  v1::DeletePartRequest req;
  req.set_part_id(part->part_id());
  v1::DeletePartResponse resp;
  if (auto err = api->call("DeletePart", &Stub::DeletePart, req, &resp)) return err;
  if (*json) {
    nlohmann::ordered_json j;
    j["deleted"] = true;
    // The part in the answer is the one read before the delete, since the response is not read for
    // it.
    j["part"] = toPartJSON(*part, api->dir());
    return writeJSONValue(env.out, j);
  }
  env.out << "Deleted part " << o.args[0] << " revision " << o.args[1] << ".\n";
  return {};
}

std::unique_ptr<Command> newPartDeleteCommand() {
  return makeVerb<PartDeleteOptions>({
      .use = "delete <name> <revision>",
      .aliases = {"rm"},
      .shortHelp = "Delete a part",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, PartDeleteOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
          },
      .run = runPartDelete,
  });
}

}  // namespace

std::unique_ptr<Command> newPartCommand() {
  auto part = std::make_unique<Command>(
      "part", "List and edit your organization's parts",
      "List and edit your organization's parts.\n\n"
      "A part is one hardware revision of a product: it names the ports a unit of that\n"
      "part exposes and the fields every unit of the part records. Every part has a\n"
      "built-in serial text field, the only identifier of a unit. A part is named by\n"
      "its product name and its revision, and carries a part number that is unique in\n"
      "the organization.");
  // With this alias, "tavrik parts" reaches the same group, as in "tavrik parts rm".
  part->aliases = {"parts"};
  part->add(newPartListCommand());
  part->add(newPartShowCommand());
  part->add(newPartCreateCommand());
  part->add(newPartEditCommand());
  part->add(newPartNewRevisionCommand());
  part->add(newPartDeleteCommand());
  return part;
}

}  // namespace tavrik
