/*
 * Tests the part command of the CLI in two layers. The first checks the pure parsers for --port,
 * --field, --choices and --label values, and checks that the fixed protocol word list agrees with
 * the protobuf enum. The second runs each verb (list, show, create, edit, new-revision, delete)
 * through a CLI environment wired to a fake cloud. The PartVerbs fixture stores parts in the
 * fake's records and reads back only the RPCs made since its last check, through a cursor. Cases
 * inside one fixture test run in order against one shared store, so later cases see what earlier
 * ones stored or renamed.
 */
#include "cli/cmd/tavrik/part/part.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/part_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fake_records.h"
#include "testing/fakecloud.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

using Tokens = std::vector<std::pair<std::string, std::optional<v1::PartProtocol>>>;

// The protocol words the schema defines, in number order, each with its value.
Tokens schemaTokens() {
  // The expected words come from the generated enum descriptor, so a protocol added to the schema
  // changes what the fixed list must hold without any edit here.
  const google::protobuf::EnumDescriptor* e = v1::PartProtocol_descriptor();
  std::vector<const google::protobuf::EnumValueDescriptor*> values;
  for (int i = 0; i < e->value_count(); ++i) {
    // Number 0 is the unspecified value; it is left out because the fixed list must not offer it
    // as a protocol.
    if (e->value(i)->number() != 0) values.push_back(e->value(i));
  }
  // Declaration order in the descriptor need not be number order, so sorting makes the comparison
  // depend on enum numbers only.
  std::sort(values.begin(), values.end(),
            [](const auto* a, const auto* b) { return a->number() < b->number(); });
  Tokens out;
  for (const auto* v : values) {
    // The prefix is cut by its length and the rest is lowercased, so PART_PROTOCOL_UART becomes
    // "uart".
    std::string word = textfmt::asciiLower(v->name().substr(std::string("PART_PROTOCOL_").size()));
    out.emplace_back(word, static_cast<v1::PartProtocol>(v->number()));
  }
  return out;
}

// The fixed list, each word as --port reads it back.
TEST(PartProtocolTokens, MatchTheSchema) {
  Tokens fixed;
  // Each fixed word is parsed back through the same parser --port uses. This checks that the word
  // maps to the matching enum value, not just that it is spelled right.
  for (std::string_view word : partProtocolTokens()) {
    fixed.emplace_back(std::string(word), cloudtypes::parsePartProtocol(word));
  }
  // Comparing pairs checks order, spelling and value at once. A word the parser rejects carries an
  // empty optional, so it fails here too.
  EXPECT_EQ(fixed, schemaTokens());
}

TEST(PartProtocolTokens, ListedInTheHelpOfCreateAndEdit) {
  // The expected help line is indented six blanks and ends in a period, e.g. "      Protocols:
  // gpio, uart, ...".
  std::string line = "      Protocols: ";
  for (const auto& [word, value] : schemaTokens()) {
    // The comma is skipped only while the line still ends in the blank after the colon, so the
    // first word gets no leading separator.
    line += (line.back() == ' ' ? "" : ", ") + word;
  }
  line += ".\n";
  // Both verbs take --port, so both help texts must list the same words.
  for (const char* verb : {"create", "edit"}) {
    SCOPED_TRACE(verb);
    testkit::CliEnv cli;
    auto r = cli.run([](cmdline::Command& root) { root.add(newPartCommand()); },
                     {"part", verb, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
}

// ---- --port, --field, --choices and --label

TEST(PartSpecFlags, Ports) {
  // The list every unknown-protocol message ends with, in enum number order; it must match
  // protocolList() in the parser.
  const std::string all = "gpio, uart, i2c, spi, jtag, can, ethernet, wifi, usb, power, hdmi";
  // An empty err means the value must parse into the expected name, display name and protocol. The
  // cases show that only the first two colons split the value, so a display name keeps its own
  // colons. They also show that the protocol word matches regardless of case ("GPIO"), that an
  // empty name is accepted, and that "unspecified" is refused.
  struct Case {
    std::string value;
    std::string err;
    std::string name, display;
    v1::PartProtocol protocol = v1::PART_PROTOCOL_UNSPECIFIED;
  } cases[] = {
      {"console:uart:Debug console: main", "", "console", "Debug console: main",
       v1::PART_PROTOCOL_UART},
      {"power_btn:GPIO", "", "power_btn", "", v1::PART_PROTOCOL_GPIO},
      {":usb", "", "", "", v1::PART_PROTOCOL_USB},
      {"power_btn", "--port \"power_btn\": write it as name:protocol[:Display name]"},
      {"x:usb3", "--port \"x:usb3\": unknown protocol \"usb3\" — use one of " + all},
      {"x::y", "--port \"x::y\": unknown protocol \"\" — use one of " + all},
      {"x:unspecified",
       "--port \"x:unspecified\": unknown protocol \"unspecified\" — use one of " + all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = parsePartPort(c.value);
    if (!c.err.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), c.err);
      // Malformed --port values must come back marked as user errors, not as internal ones.
      EXPECT_TRUE(p.error().isUser());
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->name(), c.name);
    EXPECT_EQ(p->display_name(), c.display);
    EXPECT_EQ(p->protocol(), c.protocol);
  }
}

TEST(PartSpecFlags, Fields) {
  // The suffix shared by every unknown-type message.
  const std::string types = " — use text, number, boolean, choice or part";
  // The cases walk these rules. "a:b:c" splits at the first colon, so the type is "b:c". "!!"
  // strips one '!' and leaves a trailing '!', which is not a letter. "numbé" ends in a letter and
  // so reaches the type lookup, while "num€" ends in a non-letter. "k:!" strips the '!' and leaves
  // an empty type.
  struct Case {
    std::string value;
    std::string err;
    std::string key;
    v1::PartFieldType type = v1::PART_FIELD_TYPE_UNSPECIFIED;
    bool required = false;
  } cases[] = {
      {"ram_gb:choice", "", "ram_gb", v1::PART_FIELD_TYPE_CHOICE},
      {"som:part!", "", "som", v1::PART_FIELD_TYPE_PART, true},
      {"n:NUMBER", "", "n", v1::PART_FIELD_TYPE_NUMBER},
      {":text", "", "", v1::PART_FIELD_TYPE_TEXT},
      {"k", "--field \"k\": write it as key:type[!]"},
      {"a:b:c", "--field \"a:b:c\": unknown type \"b:c\"" + types},
      {"k:text!!", "--field \"k:text!!\": \"!\" is not valid. Write it as key:type[!]."},
      {"n:number2", "--field \"n:number2\": \"2\" is not valid. Write it as key:type[!]."},
      {"n:numbé", "--field \"n:numbé\": unknown type \"numbé\"" + types},
      {"n:num€", "--field \"n:num€\": \"€\" is not valid. Write it as key:type[!]."},
      {"k:", "--field \"k:\": unknown type \"\"" + types},
      {"k:!", "--field \"k:!\": unknown type \"\"" + types},
      {"k:unspecified", "--field \"k:unspecified\": unknown type \"unspecified\"" + types},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto f = parsePartField(c.value);
    if (!c.err.empty()) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->key(), c.key);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->required(), c.required);
  }
}

// Empty flag lists leave both optionals unset rather than set to empty lists.
TEST(PartSpecFlags, PortsAreParsedBeforeFieldsAndAbsentListsStayAbsent) {
  auto e = specEdit({}, {});
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->ports.has_value());
  EXPECT_FALSE(e->fields.has_value());
  // With both lists bad, only the port error appears, because ports are parsed first and the first
  // failure returns.
  e = specEdit({"bad"}, {"also-bad"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "--port \"bad\": write it as name:protocol[:Display name]");
}

TEST(PartSpecFlags, ChoicesAndLabels) {
  std::vector<v1::Part> listed(2);
  listed[0].set_part_id("id-a");
  listed[0].set_part_number("SOM-A");
  listed[1].set_part_id("id-b");
  listed[1].set_part_number("SOM-B");
  // The directory maps part numbers to ids from the two listed parts: SOM-A to id-a and SOM-B to
  // id-b.
  const PartDirectory dir(listed);

  // Fresh fields are built per case, so one case's changes never carry into the next.
  auto fields = [] {
    google::protobuf::RepeatedPtrField<v1::PartField> f;
    *f.Add() = testkit::partField("ram_gb", v1::PART_FIELD_TYPE_CHOICE);
    *f.Add() = testkit::partField("som", v1::PART_FIELD_TYPE_PART);
    *f.Add() = testkit::partField("note", v1::PART_FIELD_TYPE_TEXT);
    return f;
  };
  // dirAsked is how many times the directory source must be called: once for an item naming the
  // part field, zero otherwise. In the cases, "ram_gb=" after "ram_gb=2" leaves no choices,
  // because each item replaces the list. "note==x" replaces the earlier label and splits at the
  // first '=', leaving "=x". An unknown part number fails only after the directory was asked.
  struct Case {
    std::string name;
    std::vector<std::string> choices, labels;
    std::string err;
    int dirAsked = 0;
    std::vector<std::string> ramChoices, somIDs;
    std::string noteLabel;
  } cases[] = {
      {"choices trimmed, empty items dropped", {"ram_gb= 2, ,4 ,8"}, {}, "", 0, {"2", "4", "8"}},
      {"an empty list sets none", {"ram_gb=2", "ram_gb="}, {}, "", 0, {}},
      {"part numbers become ids", {"som=SOM-B, SOM-A"}, {}, "", 1, {}, {"id-b", "id-a"}},
      {"a label kept exactly", {}, {"note=RAM (GB) ", "note==x"}, "", 0, {}, {}, "=x"},
      {"no equals sign", {}, {"nokey"}, "--label \"nokey\": write it as key=value"},
      {"no such field",
       {"colour=red"},
       {},
       "--choices \"colour=red\": no field with the key \"colour\""},
      {"an unknown part number",
       {"som=SOM-A,SOM-C"},
       {},
       "no part has the part number \"SOM-C\" — run 'tavrik part list' to see them",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = fields();
    // Counts the calls through the capture, to prove the directory is fetched lazily.
    int asked = 0;
    errs::Error err =
        applyFieldExtras(&f, c.choices, c.labels, [&]() -> errs::Result<const PartDirectory*> {
          ++asked;
          return &dir;
        });
    EXPECT_EQ(asked, c.dirAsked);
    if (!c.err.empty()) {
      EXPECT_EQ(err.text(), c.err);
      continue;
    }
    // A default errs::Error tests false, so this asserts that no error came back.
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(std::vector<std::string>(f[0].choices().begin(), f[0].choices().end()), c.ramChoices);
    EXPECT_EQ(std::vector<std::string>(f[1].part_ids().begin(), f[1].part_ids().end()), c.somIDs);
    EXPECT_EQ(f[2].label(), c.noteLabel);
  }
}

// ---- the verbs against the fake cloud

using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Fixture that runs the part command against a fake cloud, keeps its parts in FakeRecords, and
// hands each test only the RPCs its own runs made.
class PartVerbs : public testkit::TimeZoneTest {
 protected:
  void SetUp() override {
    // The zone is fixed to UTC so the UPDATED column and the JSON timestamps do not depend on the
    // host's zone.
    zone("UTC");
    cli_.useCloud(cloud_);
  }
  testkit::CliResult run(const Args& args) {
    // Each run builds a fresh command tree holding only the part command.
    return cli_.run([](cmdline::Command& root) { root.add(newPartCommand()); }, args);
  }
  // The calls since the last run, as the tables write them.
  Calls calls() {
    Calls out;
    auto all = cloud_.calls();
    // seen_ is a cursor into the fake's full call log. Moving it to the end means the next call()
    // returns only newer RPCs.
    for (size_t i = seen_; i < all.size(); ++i) out.push_back(testkit::callText(all[i]));
    seen_ = all.size();
    return out;
  }
  // A shield with a port and a choice field, and a carrier whose part field
  // may hold the shield.
  void addShieldAndCarrier() {
    // The arguments are key, type, required and label; this choice field is optional, with the
    // label "RAM (GB)".
    auto ram = testkit::partField("ram_gb", v1::PART_FIELD_TYPE_CHOICE, false, "RAM (GB)");
    ram.add_choices("2");
    ram.add_choices("4");
    // Later output shows each stored part with a required serial field besides the ones given
    // here, so both parts list two fields.
    shield_ = records_.addPart("Shield", "1.2", "SH-12", {ram});
    v1::Part stored = records_.parts()[0];
    auto* port = stored.add_ports();
    port->set_name("console");
    port->set_display_name("Debug console");
    port->set_protocol(v1::PART_PROTOCOL_UART);
    stored.set_description("The shield that carries the modem.");
    auto som = testkit::partField("som", v1::PART_FIELD_TYPE_PART, true);
    // One id belongs to the shield and one belongs to no part, so show must cope with an id the
    // directory cannot name.
    som.add_part_ids(shield_.part_id());
    som.add_part_ids("gone-id");
    carrier_ = records_.addPart("Carrier", "A", "CR-A", {som});
    // The fake keeps what its calls store; the port goes in by an edit.
    cli_.run([](cmdline::Command& root) { root.add(newPartCommand()); },
             {"part", "edit", "Shield", "1.2", "--port", "console:uart:Debug console",
              "--description", "The shield that carries the modem."});
    // Discards the setup RPCs, so each test checks only the calls its own runs made.
    calls();
  }

  testkit::FakeCloud cloud_;
  testkit::FakeRecords records_{cloud_};
  testkit::CliEnv cli_;
  size_t seen_ = 0;
  v1::Part shield_, carrier_;
};

TEST_F(PartVerbs, ListAndShow) {
  // With an empty store the text form prints "No parts." and the JSON form an empty array.
  auto r = run({"part", "list"});
  EXPECT_EQ(r.out, "No parts.\n");
  r = run({"part", "list", "--format", "json"});
  EXPECT_EQ(r.out, "[]\n");

  addShieldAndCarrier();
  r = run({"part", "list"});
  // PORTS and FIELDS are counts. The shield has its edited-in port, and both parts have their
  // given field plus serial.
  EXPECT_EQ(r.out,
            " NAME     REVISION  PART NUMBER  PORTS  FIELDS  UPDATED          \n"
            "─────────────────────────────────────────────────────────────────\n"
            " Shield   1.2       SH-12        1      2       2026-01-01 00:00 \n"
            " Carrier  A         CR-A         0      2       2026-01-01 00:00 \n");
  // Listing needs exactly one ListParts call.
  EXPECT_EQ(calls(), Calls{"ListParts"});

  r = run({"part", "show", "Carrier", "A"});
  EXPECT_EQ(r.err, "");
  // Keys are printed bold, and an empty description gets no row. The part field's OPTIONS show
  // SH-12 for the shield's id and "gone-id" as it is, since no part has that id.
  EXPECT_EQ(r.out,
            " \x1b[1mName\x1b[0m         Carrier          \n"
            " \x1b[1mRevision\x1b[0m     A                \n"
            " \x1b[1mPart number\x1b[0m  CR-A             \n"
            " \x1b[1mUpdated\x1b[0m      2026-01-01 00:00 \n"
            "\n"
            " Ports\n"
            "   None\n"
            "\n"
            " Fields\n"
            "   FIELD   LABEL          TYPE  REQUIRED  OPTIONS        \n"
            "  ───────────────────────────────────────────────────────\n"
            "   serial  Serial number  text  yes                      \n"
            "   som                    part  yes       SH-12, gone-id \n");

  r = run({"part", "show", "Shield", "1.2", "--format", "json"});
  // The JSON form writes every key even when empty, gives the protocol and type as lowercase
  // words, and writes times in RFC 3339 with a Z suffix.
  EXPECT_EQ(r.out, R"j({
  "name": "Shield",
  "revision": "1.2",
  "partNumber": "SH-12",
  "description": "The shield that carries the modem.",
  "ports": [
    {
      "name": "console",
      "displayName": "Debug console",
      "description": "",
      "protocol": "uart"
    }
  ],
  "fields": [
    {
      "key": "serial",
      "label": "Serial number",
      "description": "",
      "type": "text",
      "required": true,
      "choices": [],
      "parts": []
    },
    {
      "key": "ram_gb",
      "label": "RAM (GB)",
      "description": "",
      "type": "choice",
      "required": false,
      "choices": [
        "2",
        "4"
      ],
      "parts": []
    }
  ],
  "createdAt": "2026-01-01T00:00:00Z",
  "updatedAt": "2026-01-01T00:00:00Z"
}
)j");

  // Names are matched exactly.
  r = run({"part", "show", "shield", "1.2"});
  // Lookup is case-sensitive, so "shield" finds nothing and the run exits with status 1.
  EXPECT_EQ(r.err,
            "tavrik: no part \"shield\" revision \"1.2\" — run 'tavrik part list' to see "
            "them\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(PartVerbs, ShowEscapesTheCloudsText) {
  // The name holds an escape byte and the part number a newline, as text the cloud could return.
  records_.addPart("Sh\x1b[2Jield", "1", "N\nX");
  auto r = run({"part", "list"});
  EXPECT_NE(r.out.find(" Sh\\x1b[2Jield  1         N\\nX "), std::string::npos) << r.out;
  r = run({"part", "list", "--format", "json"});
  EXPECT_NE(r.out.find("\"name\": \"Sh\\u001b[2Jield\""), std::string::npos) << r.out;
}

TEST_F(PartVerbs, ALongDescriptionIsWrappedUnderItsKey) {
  records_.addPart("Board", "A", "BD-A");
  // The description has an embedded newline and escape bytes, and it is longer than the wrap
  // width.
  run({"part", "edit", "Board", "A", "--description",
       "A carrier board with two\nradios, a debug header and the \x1b[31mpower\x1b[0m "
       "sequencing that bring-up needs"});
  auto r = run({"part", "show", "Board", "A"});
  // The newline becomes a space, and wrapping puts the rest on a second row whose key cell is
  // empty but still carries the bold codes. The escape bytes show as visible text.
  EXPECT_NE(r.out.find(" \x1b[1mDescription\x1b[0m  A carrier board with two radios, a debug "
                       "header and the \n"
                       " \x1b[1m\x1b[0m             \\x1b[31mpower\\x1b[0m sequencing that "
                       "bring-up needs     \n"),
            std::string::npos)
      << r.out;
}

TEST_F(PartVerbs, SeveralPartsOfOneNameAndRevision) {
  records_.addPart("Shield", "1.2", "SH-A");
  records_.addPart("Shield", "1.2", "SH-B");
  auto r = run({"part", "show", "Shield", "1.2"});
  // Two parts that share a name and revision make show refuse, and the message lists their part
  // numbers so the user can find them.
  EXPECT_EQ(r.err,
            "tavrik: 2 parts are named \"Shield\" revision \"1.2\" (part numbers SH-A, SH-B) — "
            "change the name or revision of all but one in the Web UI so this command can tell "
            "them apart\n");
}

TEST_F(PartVerbs, Create) {
  addShieldAndCarrier();
  // Cases share the store. Ids follow the order parts were added, so the shield is part-1 and the
  // carrier part-2, which the expected call text relies on.
  struct Case {
    std::string name;
    Args args;
    Calls calls;
    std::string out, err;
    int status = 0;
  } cases[] = {
      {"ports, fields, choices and labels in one spec",
       {"part", "create", "Board", "B", "--part-number", "BD-B", "--port", "led:gpio", "--field",
        "ram_gb:choice!", "--choices", "ram_gb=2,4", "--label", "ram_gb=RAM", "--description",
        "a board"},
       {R"(CreatePart spec { name: "Board" revision: "B" description: "a board" ports { name: "led" protocol: PART_PROTOCOL_GPIO } fields { key: "ram_gb" label: "RAM" type: PART_FIELD_TYPE_CHOICE required: true choices: "2" choices: "4" } part_number: "BD-B" })"},
       "Created part Board revision B.\n"},
      {"a part field's choices are part numbers, looked up once",
       {"part", "create", "Dock", "1", "--part-number", "DK-1", "--field", "held:part", "--choices",
        "held=CR-A,SH-12"},
       {"ListParts",
        R"(CreatePart spec { name: "Dock" revision: "1" fields { key: "held" type: PART_FIELD_TYPE_PART part_ids: "part-2" part_ids: "part-1" } part_number: "DK-1" })"},
       "Created part Dock revision 1.\n"},
      {"a part number of blanks",
       {"part", "create", "Dock", "2", "--part-number", "  "},
       {},
       "",
       "tavrik: give the part number with --part-number\n",
       1},
      {"a bad --field before the missing part number",
       {"part", "create", "Dock", "2", "--field", "x"},
       {},
       "",
       "tavrik: --field \"x\": write it as key:type[!]\n",
       1},
      {"a part number in use",
       {"part", "create", "Dock", "3", "--part-number", "SH-12"},
       {R"(CreatePart spec { name: "Dock" revision: "3" part_number: "SH-12" })"},
       "",
       "tavrik: part number SH-12 is taken\n",
       1},
  };
  // The cases show the order of checks. A blank part number is rejected before any RPC, and a bad
  // --field is reported before the missing part number. A part field's choices cost one ListParts
  // call to map numbers to ids, and a taken part number is refused by the cloud after CreatePart
  // is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(calls(), c.calls);
  }

  // The answer as JSON shows a part field's parts by number.
  auto r = run({"part", "create", "Dock", "4", "--part-number", "DK-4", "--field", "held:part",
                "--choices", "held=CR-A", "--format", "json"});
  // The JSON answer maps the stored ids back to part numbers, so CR-A appears rather than its id.
  EXPECT_NE(r.out.find("\"parts\": [\n        \"CR-A\"\n      ]"), std::string::npos) << r.out;
}

TEST_F(PartVerbs, PartsNotEnabled) {
  // ListParts answers UNIMPLEMENTED, which the CLI must turn into a message saying parts are not
  // enabled.
  cloud_.onUnary<v1::ListPartsRequest, v1::ListPartsResponse>(
      "/tavrik.v1.PartService/ListParts", [](const auto&, auto*, const auto&) {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "parts");
      });
  auto r = run({"part", "list"});
  EXPECT_EQ(r.err, "tavrik: parts are not enabled for this organization\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(PartVerbs, Edit) {
  addShieldAndCarrier();
  // The spec prefix every shield edit resends. The description and the port added during setup
  // must survive an edit that changes neither.
  const std::string shieldSpec =
      R"(name: "Shield" revision: "1.2" description: "The shield that carries the modem." )"
      R"(ports { name: "console" display_name: "Debug console" protocol: PART_PROTOCOL_UART } )";
  struct Case {
    std::string name;
    Args args;
    Calls calls;
    std::string out, err;
    int status = 0;
  } cases[] = {
      {"nothing to change",
       {"part", "edit", "Shield", "1.2"},
       {},
       "",
       "tavrik: nothing to change — see 'tavrik part edit --help'\n",
       1},
      {"choices alone keep every other port and field; serial is never sent",
       {"part", "edit", "Shield", "1.2", "--choices", "ram_gb=8"},
       {"ListParts",
        R"(UpdatePart part_id: "part-1" spec { )" + shieldSpec +
            R"x(fields { key: "ram_gb" label: "RAM (GB)" type: PART_FIELD_TYPE_CHOICE choices: "8" } part_number: "SH-12" })x"},
       "Updated part Shield revision 1.2.\n"},
      {"an empty description clears it; --port replaces the ports",
       {"part", "edit", "Shield", "1.2", "--description", "", "--port", "led:gpio"},
       {"ListParts",
        R"x(UpdatePart part_id: "part-1" spec { name: "Shield" revision: "1.2" ports { name: "led" protocol: PART_PROTOCOL_GPIO } fields { key: "ram_gb" label: "RAM (GB)" type: PART_FIELD_TYPE_CHOICE choices: "8" } part_number: "SH-12" })x"},
       "Updated part Shield revision 1.2.\n"},
      {"a new name and revision are reported",
       {"part", "edit", "Shield", "1.2", "--rename", "Hat", "--revision", "2", "--field", "x:text"},
       {"ListParts",
        R"(UpdatePart part_id: "part-1" spec { name: "Hat" revision: "2" ports { name: "led" protocol: PART_PROTOCOL_GPIO } fields { key: "x" type: PART_FIELD_TYPE_TEXT } part_number: "SH-12" })"},
       "Updated part Hat revision 2.\n"},
      {"a --choices key the new fields lack",
       {"part", "edit", "Hat", "2", "--field", "y:text", "--choices", "x=a"},
       {"ListParts"},
       "",
       "tavrik: --choices \"x=a\": no field with the key \"x\"\n",
       1},
  };
  // The cases build on each other. The second sets ram_gb's choices to 8, and the third keeps them
  // while clearing the description and replacing the ports. The fourth renames the part to Hat
  // revision 2 and replaces all fields with x. The fifth must use the new name and fails because
  // --choices is matched against the new fields, so no UpdatePart is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(PartVerbs, NewRevisionCopiesWithoutTheSerialField) {
  addShieldAndCarrier();
  // Without --part-number, new-revision stops before making any RPC.
  auto r = run({"part", "new-revision", "Carrier", "A", "B"});
  EXPECT_EQ(r.err, "tavrik: give the part number with --part-number\n");
  EXPECT_EQ(calls(), Calls{});

  r = run({"part", "new-revision", "Carrier", "A", "B", "--part-number", "CR-B"});
  EXPECT_EQ(r.out, "Created Carrier revision B from revision A.\n");
  // The copy drops the serial field and keeps the part field's ids as stored, including the one no
  // part has.
  EXPECT_EQ(
      calls(),
      (Calls{
          "ListParts",
          R"(CreatePart spec { name: "Carrier" revision: "B" fields { key: "som" type: PART_FIELD_TYPE_PART required: true part_ids: "part-1" part_ids: "gone-id" } part_number: "CR-B" })"}));
}

TEST_F(PartVerbs, Delete) {
  addShieldAndCarrier();
  // Without a terminal and without --force, delete refuses after the part lookup; only ListParts
  // was called.
  auto r = run({"part", "delete", "Shield", "1.2"});
  EXPECT_EQ(r.err,
            "tavrik: this needs confirmation and stdin is not a terminal: pass --force to proceed "
            "without it\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(calls(), Calls{"ListParts"});

  cli_.stdinIsTerminal = true;
  // Any answer other than yes aborts with status 0 and sends no DeletePart.
  cli_.input = "nope\n";
  r = run({"part", "rm", "Shield", "1.2"});
  EXPECT_EQ(r.err, "Delete part \"Shield\" revision \"1.2\"? [y/N] Aborted.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), Calls{"ListParts"});

  // An uppercase YES counts as yes.
  cli_.input = "YES\n";
  r = run({"part", "delete", "Shield", "1.2", "--format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The JSON answer starts with "deleted": true followed by the deleted part.
  EXPECT_EQ(r.out.rfind("{\n  \"deleted\": true,\n  \"part\": {\n    \"name\": \"Shield\",", 0), 0u)
      << r.out;
  EXPECT_EQ(calls(), (Calls{"ListParts", R"(DeletePart part_id: "part-1")"}));

  // --force deletes without asking even though stdin is a terminal, which leaves the store empty.
  r = run({"part", "delete", "Carrier", "A", "--force"});
  EXPECT_EQ(r.out, "Deleted part Carrier revision A.\n");
  EXPECT_EQ(records_.parts().size(), 0u);
}

}  // namespace
}  // namespace tavrik
