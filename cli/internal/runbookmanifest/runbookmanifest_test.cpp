/*
 * Table-driven tests pin the exact messages Parse reports for manifest text, in order, and check
 * the record and protobuf inputs that a valid manifest yields. Each Case pairs a name and YAML
 * text with the messages it should produce. expectProblems runs the text through problems and
 * compares the whole list, so the order of the messages matters as much as their wording. The
 * later tests cover the default record, alias following, the release-source proto, glob-to-regex
 * translation, file-name slugs and the standalone name, workflow, branch and pattern checks.
 */
#include "cli/internal/runbookmanifest/runbookmanifest.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrik/v1/types.pb.h"

namespace runbookmanifest {
namespace {

using Lines = std::vector<std::string>;

// The problems of text as the push prints them; none when it parses.
Lines problems(const std::string& text) {
  // Errors are read only when ok() is false, so a valid manifest gives an empty list, which is
  // what every {} expectation compares against.
  Parsed p = Parse(text);
  Lines out;
  if (!p.ok()) {
    for (const auto& e : p.errors()) out.push_back(e.text());
  }
  return out;
}

// The full unknown-key message at the root. Several expectations build on it, so the root key set
// is spelled out in one place.
const std::string kRootKeys =
    "unknown key; the keys here are name, description, labels, container, secrets, requires, "
    "inputs, files, command";
// Suffix after every duplicate-ID message. The cases below show that secrets, requirement IDs and
// input names share one namespace.
const std::string kTaken = "; requirement, input and secret IDs are unique across the manifest";
// Expected for PATH, LC_ALL, HOME, TMPDIR and the bare LC_, but not for PATHS, lc_all or Path. The
// match is case-sensitive, and PATH is not treated as a prefix.
const std::string kWellKnown =
    "the name is a well-known environment variable that the shell or libc reads";

// want lists the messages in the order Parse reports them; an empty want means the text must
// parse.
struct Case {
  std::string name;
  std::string yaml;
  Lines want;
};

// One EXPECT_EQ compares whole vectors, and its diff alone does not say which case failed.
// SCOPED_TRACE adds the case name and the streamed YAML shows the input.
void expectProblems(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problems(c.yaml), c.want) << c.yaml;
  }
}

TEST(Parse, TheFileAsAWhole) {
  expectProblems({
      {"an empty file", "", {"the manifest is empty"}},
      {"comments only", "# nothing here\n\n", {"the manifest is empty"}},
      {"a lone null", "\n# note\n~\n", {"line 3: the manifest is empty"}},
      {"a second document",
       "name: a\n---\nname: b\n",
       {"line 2: a manifest holds one document, found a second"}},
      {"a second document that does not read is ignored",
       "name: a\ncommand: run\n---\nname: [b\n",
       {}},
      {"a syntax error",
       "name: a\ncommand: [run\n",
       {"the manifest is not valid YAML: line 3, column 1: end of sequence flow not found"}},
      {"a root that is a list", "- a\n- b\n", {"line 1: must be a mapping"}},
      {"a root that is text", "run it\n", {"line 1: must be a mapping"}},
      {"no command", "name: a\n", {"line 1: command: required: say how the Runbook runs"}},
  });
}

TEST(Parse, KeysAndScalars) {
  expectProblems({
      {"an unknown root key; the rest is still read",
       "title: x\nname: 123\ncommand: run\n",
       {"line 1: title: " + kRootKeys, "line 2: name: must be a string"}},
      {"a repeated key: the first counts",
       "name: a\ncommand: run\nname: 7\n",
       {"line 3: name: the key is given more than once"}},
      {"a number as a root key", "1: x\ncommand: run\n", {"line 1: keys must be strings"}},
      {"a number as a key inside container",
       "container:\n  1: x\ncommand: run\n",
       {"line 2: container: keys must be strings"}},
      {"a merge key is not a string key",
       "base: &b {name: a}\n<<: *b\ncommand: run\n",
       {"line 2: keys must be strings", "line 1: base: " + kRootKeys}},
      {"quoted digits are text", "name: '123'\ncommand: run\n", {}},
      {"blanks are not a name", "name: '  '\ncommand: run\n", {"line 1: name: must not be empty"}},
      {"a date is not text",
       "description: 2024-01-31\ncommand: run\n",
       {"line 1: description: must be a string"}},
      {"an empty description is text", "description: ''\ncommand: run\n", {}},
      {"null command", "command:\n", {"line 1: command: must be a string"}},
      {"container null counts as absent", "container:\ncommand: run\n", {}},
      {"lists do not take null",
       "labels:\nsecrets: ~\nfiles: null\ncommand: run\n",
       {"line 1: labels: must be a list", "line 2: secrets: must be a list",
        "line 3: files: must be a list"}},
      {"labels' items",
       "labels:\n  - a\n  - ''\n  - 3\ncommand: run\n",
       {"line 3: labels[1]: must not be empty", "line 4: labels[2]: must be a string"}},
      {"container keys and values",
       "container:\n  image: ''\n  privileged: yes\n  user: root\ncommand: run\n",
       {"line 4: container.user: unknown key; the keys here are image, privileged",
        "line 2: container.image: must not be empty",
        "line 3: container.privileged: must be true or false"}},
      {"a string tag on true is not a boolean",
       "container:\n  privileged: !!str true\ncommand: run\n",
       {"line 2: container.privileged: must be true or false"}},
      {"files",
       "files:\n  - fw/*.bin\n  - 7\n  - ../up\n  - 'a\\b'\n  - /etc/x\n  - ./\ncommand: run\n",
       {"line 3: files[1]: must be a string",
        "line 4: files[2]: the path must stay inside the repository root",
        "line 5: files[3]: use / as the path separator",
        "line 6: files[4]: the path must be relative to the repository root, not absolute",
        "line 7: files[5]: the path must name a file or a pattern, not the root itself"}},
  });
}

TEST(Parse, SecretsAndIDs) {
  expectProblems({
      {"secret names",
       "secrets:\n  - TOKEN\n  - PATH\n  - LC_ALL\n  - lc_all\n  - Path\n  - TAVRIK_TOKEN\n"
       "  - 1TOKEN\n  - API-KEY\n  - TOKEN\n  - 5\ncommand: run\n",
       {"line 3: secrets[1]: secret \"PATH\": " + kWellKnown,
        "line 4: secrets[2]: secret \"LC_ALL\": " + kWellKnown,
        "line 7: secrets[5]: secret \"TAVRIK_TOKEN\": the TAVRIK_ prefix is reserved for the "
        "platform",
        "line 8: secrets[6]: secret \"1TOKEN\": the key must be a valid environment-variable name",
        "line 9: secrets[7]: secret \"API-KEY\": the key must be a valid environment-variable name",
        "line 10: secrets[8]: the ID \"TOKEN\" is already used by secrets[0]" + kTaken,
        "line 11: secrets[9]: must be a string"}},
      {"secrets before requirements before inputs, whatever the file's order",
       "inputs:\n  TOKEN:\n    type: string\nrequires:\n  TOKEN:\n    peripheral: uart\n"
       "secrets: [TOKEN]\ncommand: run\n",
       {"line 5: requires.TOKEN: the ID \"TOKEN\" is already used by secrets[0]" + kTaken,
        "line 2: inputs.TOKEN: the ID \"TOKEN\" is already used by secrets[0]" + kTaken}},
      {"input names",
       "inputs:\n  HOME: {type: string}\n  a-b: {type: string}\ncommand: run\n",
       {"line 2: inputs.HOME: input \"HOME\": " + kWellKnown,
        "line 3: inputs.a-b: input \"a-b\": the key must be a valid environment-variable name"}},
  });
}

// A requirement is a mapping with exactly one of part or peripheral. part takes a string or a
// list, and an empty list is accepted. with entries take single values, or a nested mapping that
// must have part, checked recursively so paths grow to with.deep.with.c.with.d. A peripheral that
// carries with still claims its ID. A requirement whose part fails does not use up the one-part
// limit.
TEST(Parse, Requirements) {
  expectProblems({
      {"one part requirement only",
       "requires:\n  dut:\n    part: PN-1\n  second:\n    part: [PN-2]\ncommand: run\n",
       {"line 4: requires.second: a manifest may name one part requirement, because a Station "
        "holds one Unit"}},
      {"part numbers",
       "requires:\n  dut:\n    part: 5\n  b:\n    part: [A, '', 3]\ncommand: run\n",
       {"line 3: requires.dut.part: must be a string",
        "line 5: requires.b.part[1]: must not be empty",
        "line 5: requires.b.part[2]: must be a string"}},
      {"an empty part list", "requires:\n  dut:\n    part: []\ncommand: run\n", {}},
      {"part and peripheral, or neither",
       "requires:\n  both:\n    part: A\n    peripheral: uart\n  none: {}\n  text: uart\n"
       "command: run\n",
       {"line 3: requires.both: give part or peripheral, not both",
        "line 5: requires.none: a requirement needs part: or peripheral:",
        "line 6: requires.text: must be a mapping"}},
      {"a peripheral with with, and with spaces",
       "requires:\n  p:\n    peripheral: \"u art\"\n    with: {a: b}\n  q:\n    peripheral: ''\n"
       "command: run\n",
       {"line 4: requires.p.with: with applies to a part requirement only",
        "line 3: requires.p.peripheral: a peripheral kind has no spaces",
        "line 6: requires.q.peripheral: must not be empty"}},
      {"a peripheral with with still claims its ID",
       "requires:\n  P:\n    peripheral: uart\n    with: {a: b}\ninputs:\n  P: {type: string}\n"
       "command: run\n",
       {"line 4: requires.P.with: with applies to a part requirement only",
        "line 6: inputs.P: the ID \"P\" is already used by requires.P" + kTaken}},
      {"with entries",
       "requires:\n  dut:\n    part: A\n    with:\n      items: [1, 2]\n      nest: {with: {a: "
       "b}}\n"
       "      '  ': x\n      deep: {part: B, with: {c: {part: C, with: {d: ~}}}}\n      rev: 3\n"
       "command: run\n",
       {"line 5: requires.dut.with.items: must be a single value",
        "line 6: requires.dut.with.nest: a nested entry needs part:",
        "line 7: requires.dut.with.  : the field name must not be empty",
        "line 8: requires.dut.with.deep.with.c.with.d: must be a single value"}},
      {"a failed part requirement is dropped: the next one is the first",
       "requires:\n  a:\n    part: 5\n  b:\n    part: B\ncommand: run\n",
       {"line 3: requires.a.part: must be a string"}},
  });
}

// type is required and case-sensitive, so String fails. values belong to enum inputs only; they
// must be non-empty and distinct, and an enum default must be one of them. Integer defaults take
// one optional sign (+5 and -5 pass) but refuse hex, underscores, +- and 9223372036854775808, one
// past the largest signed 64-bit value. File defaults name one relative file: no pattern, no ..
// escaping the root, no leading slash and no drive prefix such as C:/.
TEST(Parse, Inputs) {
  expectProblems({
      {"type",
       "inputs:\n  A:\n    name: x\n  B:\n    type: 3\n  C:\n    type: String\n    values: [a]\n"
       "command: run\n",
       {"line 3: inputs.A.type: required: declare string, integer, enum or file",
        "line 5: inputs.B.type: must be a string",
        "line 7: inputs.C.type: the type must be string, integer, enum or file, not \"String\""}},
      {"input keys",
       "inputs:\n  A:\n    type: string\n    name: ''\n    required: 1\n    hint: x\n"
       "command: run\n",
       {"line 6: inputs.A.hint: unknown key; the keys here are name, description, type, required, "
        "default, values, source",
        "line 4: inputs.A.name: must not be empty",
        "line 5: inputs.A.required: must be true or false"}},
      {"enum values",
       "inputs:\n  MODE:\n    type: enum\n    values: [a, b, a]\n  KIND:\n    type: enum\n"
       "  LEVEL:\n    type: enum\n    values: [a, b]\n    default: c\n  NONE:\n    type: enum\n"
       "    values: []\n  TEXT:\n    type: string\n    values: [a]\ncommand: run\n",
       {"line 4: inputs.MODE.values: the value \"a\" is listed more than once",
        "line 6: inputs.KIND.values: required: an enum needs at least one value",
        "line 10: inputs.LEVEL.default: an enum input's default must be one of a, b, got \"c\"",
        "line 13: inputs.NONE.values: must list at least one entry",
        "line 16: inputs.TEXT.values: values apply to an enum input only"}},
      {"integer defaults",
       "inputs:\n  A: {type: integer, default: 0x10}\n  B: {type: integer, default: 1_000}\n"
       "  C: {type: integer, default: -5}\n  D: {type: integer, default: +5}\n"
       "  E: {type: integer, default: '9223372036854775808'}\n  F: {type: integer, default: "
       "'+-1'}\n"
       "command: run\n",
       {"line 2: inputs.A.default: an integer input's default must be a whole number, got \"0x10\"",
        "line 3: inputs.B.default: an integer input's default must be a whole number, got "
        "\"1_000\"",
        "line 6: inputs.E.default: an integer input's default must be a whole number, got "
        "\"9223372036854775808\"",
        "line 7: inputs.F.default: an integer input's default must be a whole number, got "
        "\"+-1\""}},
      {"file defaults",
       "inputs:\n  A: {type: file, default: fw/*.bin}\n  B: {type: file, default: ../fw.bin}\n"
       "  C: {type: file, default: a/../../fw.bin}\n  D: {type: file, default: 'C:/fw.bin'}\n"
       "  E: {type: file, default: /fw.bin}\n  F: {type: file, default: ./}\n"
       "  G: {type: file, default: fw.bin, required: true}\n  H: {type: file, default: 5}\n"
       "command: run\n",
       {"line 2: inputs.A.default: a default names one file, not a pattern",
        "line 3: inputs.B.default: the path must stay inside the repository root",
        "line 4: inputs.C.default: the path must stay inside the repository root",
        "line 5: inputs.D.default: the path must be relative to the repository root, not absolute",
        "line 6: inputs.E.default: the path must be relative to the repository root, not absolute",
        "line 7: inputs.F.default: the path must name a file or a pattern, not the root itself",
        "line 8: inputs.G.default: give it a default or make it required, not both",
        "line 9: inputs.H.default: must be a string"}},
      {"a default and required",
       "inputs:\n  A:\n    type: string\n    required: true\n    default: ~\n"
       "command: run\n",
       {"line 5: inputs.A.default: must be a single value",
        "line 5: inputs.A.default: give it a default or make it required, not both"}},
      {"a source on a string input, and with a default",
       "inputs:\n  A:\n    type: string\n    source: {kind: nope}\n  B:\n    type: file\n"
       "    default: fw.bin\n    source: {kind: nope}\ncommand: run\n",
       {"line 4: inputs.A.source: a source applies to a file input only",
        "line 8: inputs.B.source: a source supplies its own default, so declare a source or a "
        "default, not both"}},
  });
}

TEST(Parse, Sources) {
  const std::string head = "inputs:\n  FW:\n    type: file\n    source:\n";
  // 150 dots are a short glob, but each dot escapes to two bytes. With the two anchors the pattern
  // is 302 bytes, over the 256-byte limit the message names.
  const std::string dots(150, '.');
  expectProblems({
      {"kind",
       head + "      url: x\ncommand: run\n",
       {"line 5: inputs.FW.source.kind: required: github-release or github-action"}},
      {"another kind",
       head + "      kind: gitlab\n      url: x\ncommand: run\n",
       {"line 5: inputs.FW.source.kind: the kind must be github-release or github-action, not "
        "\"gitlab\""}},
      {"a release source",
       head + "      kind: github-release\n      url: https://github.com/acme/fw\n"
              "      glob: '*.bin'\n      prereleases: true\ncommand: run\n",
       {}},
      {"missing url and pattern",
       head + "      kind: github-release\ncommand: run\n",
       {"line 5: inputs.FW.source.url: required: the repository, such as "
        "https://github.com/<owner>/<repo>",
        "line 5: inputs.FW.source.glob: required: give exactly one of glob or regex to select "
        "files"}},
      {"glob and regex: no address checks",
       head + "      kind: github-release\n      url: http://x\n      glob: a\n      regex: b\n"
              "command: run\n",
       {"line 8: inputs.FW.source.regex: give exactly one of glob or regex, not both"}},
      {"keys of the other kind",
       head + "      kind: github-release\n      url: https://github.com/acme/fw\n      glob: a\n"
              "      workflow: b.yml\n      branch: main\ncommand: run\n",
       {"line 8: inputs.FW.source.workflow: workflow applies to a github-action source only",
        "line 9: inputs.FW.source.branch: branch applies to a github-action source only"}},
      {"an actions source needs workflow and branch",
       head + "      kind: github-action\n      url: https://github.com/acme/fw\n      regex: a\n"
              "      prereleases: false\ncommand: run\n",
       {"line 8: inputs.FW.source.prereleases: prereleases applies to a github-release source "
        "only",
        "line 5: inputs.FW.source.workflow: required: the workflow file name, such as build.yml",
        "line 5: inputs.FW.source.branch: required: the branch whose runs are listed"}},
      {"address, workflow, branch and pattern checks",
       head + "      kind: github-action\n      url: https://gitlab.com/acme/fw\n"
              "      regex: '('\n      workflow: ci/build.yml\n      branch: 'a b'\ncommand: run\n",
       {"line 6: inputs.FW.source.url: only repositories on github.com are supported",
        "line 8: inputs.FW.source.workflow: an actions source needs the workflow file name, such "
        "as build.yml, with no directory",
        "line 9: inputs.FW.source.branch: an actions source needs a valid branch name",
        "line 5: inputs.FW.source.regex: the file name pattern is not a valid regular "
        "expression"}},
      {"a glob too long once translated",
       head + "      kind: github-release\n      url: https://github.com/acme/fw\n      glob: '" +
           dots + "'\ncommand: run\n",
       {"line 5: inputs.FW.source.glob: the file name pattern is longer than 256 bytes"}},
      {"a blank glob",
       head + "      kind: github-release\n      url: https://github.com/a/b\n"
              "      glob: ' '\ncommand: run\n",
       {"line 7: inputs.FW.source.glob: must not be empty"}},
  });
}

// One manifest using every section, checked field by field and then through RunbookInputs as
// protobuf messages.
TEST(Parse, TheRecord) {
  Parsed p = Parse(R"(# Flash the firmware
name: Flash firmware
description: Writes the image
labels: [nightly, fw]
container:
  image: ghcr.io/acme/flash:1
  privileged: true
secrets: [API_TOKEN]
requires:
  dut:
    part: [PN-1, PN-2]
    with:
      rev: 3
      board: {part: B-7, with: {color: red}}
  serial:
    peripheral: uart
inputs:
  COUNT: {type: integer, default: +5, name: Count}
  MODE: {type: enum, values: [fast, slow], default: fast}
  IMAGE: {type: file, default: fw/app.bin, description: the image}
  ASSET:
    type: file
    required: true
    source: {kind: github-action, url: 'https://github.com/acme/fw', glob: '*.zip',
             workflow: build.yml, branch: main}
  NOTE: {type: string, default: ''}
files: [scripts/**, fw/app.bin]
command: ./scripts/flash.sh
)");
  // The failure streams p.text(), so it shows the parse problems instead of the field mismatches
  // that would follow.
  ASSERT_TRUE(p.ok()) << p.text();
  const Manifest& m = p.manifest();
  EXPECT_EQ(m.Name, "Flash firmware");
  EXPECT_EQ(m.Description, "Writes the image");
  EXPECT_EQ(m.Labels, (std::vector<std::string>{"nightly", "fw"}));
  EXPECT_EQ(m.Container.Image, "ghcr.io/acme/flash:1");
  EXPECT_TRUE(m.Container.Privileged);
  EXPECT_EQ(m.Secrets, std::vector<std::string>{"API_TOKEN"});
  // Requirements keep file order: dut first, then serial.
  ASSERT_EQ(m.Requires.size(), 2u);
  EXPECT_EQ(m.Requires[0].ID, "dut");
  ASSERT_TRUE(m.Requires[0].Part);
  EXPECT_EQ(m.Requires[0].Part->Numbers, (std::vector<std::string>{"PN-1", "PN-2"}));
  // with keeps file order. rev: 3 is stored as the text "3", and board, which has its own part,
  // becomes a Nested entry rather than a Value.
  const auto& with = m.Requires[0].Part->With;
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0].Field, "rev");
  EXPECT_EQ(with[0].Value, "3");
  ASSERT_TRUE(with[1].Nested);
  EXPECT_EQ(with[1].Nested->Numbers, std::vector<std::string>{"B-7"});
  EXPECT_EQ(with[1].Nested->With.at(0).Value, "red");
  EXPECT_EQ(m.Requires[1].Peripheral, "uart");
  EXPECT_FALSE(m.Requires[1].Part);
  ASSERT_EQ(m.Inputs.size(), 5u);
  // An integer default keeps its text as written, sign included, rather than a normalised number.
  EXPECT_EQ(m.Inputs[0].Default, "+5");
  EXPECT_EQ(m.Inputs[1].Values, (std::vector<std::string>{"fast", "slow"}));
  // A file input's default lands in DefaultFile and leaves Default unset.
  EXPECT_EQ(m.Inputs[2].DefaultFile, "fw/app.bin");
  EXPECT_FALSE(m.Inputs[2].Default);
  ASSERT_TRUE(m.Inputs[3].Source);
  // The glob *.zip is stored already translated to the anchored regex that GlobPattern produces.
  EXPECT_EQ(m.Inputs[3].Source->Pattern, "^.*\\.zip$");
  // An empty string default is still a set default, unlike the unset Default of the file input.
  EXPECT_EQ(m.Inputs[4].Default, "");
  EXPECT_EQ(m.Files, (std::vector<std::string>{"scripts/**", "fw/app.bin"}));
  EXPECT_EQ(m.Command, "./scripts/flash.sh");
  // Only file defaults appear here, keyed by input name. ASSET has a source rather than a default,
  // so IMAGE is the only entry.
  EXPECT_EQ(m.DefaultFiles(), (std::map<std::string, std::string>{{"IMAGE", "fw/app.bin"}}));

  // The inputs keep the manifest's order, so protos[3] is ASSET.
  auto protos = m.RunbookInputs();
  ASSERT_EQ(protos.size(), 5u);
  // The expected proto is built in full, so MessageDifferencer also catches any field set beyond
  // these. A github-action source fills actions, with the translated glob as artifact_pattern.
  tavrik::v1::RunbookInput want;
  want.set_key("ASSET");
  want.set_type(tavrik::v1::RUNBOOK_INPUT_TYPE_FILE);
  want.set_required(true);
  want.mutable_source()->set_repository_url("https://github.com/acme/fw");
  want.mutable_source()->mutable_actions()->set_workflow("build.yml");
  want.mutable_source()->mutable_actions()->set_branch("main");
  want.mutable_source()->mutable_actions()->set_artifact_pattern("^.*\\.zip$");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(protos[3], want))
      << protos[3].DebugString();
  EXPECT_EQ(protos[0].type(), tavrik::v1::RUNBOOK_INPUT_TYPE_INTEGER);
  EXPECT_EQ(protos[0].default_value(), "+5");
  EXPECT_EQ(protos[0].name(), "Count");
  EXPECT_EQ(protos[1].enum_values_size(), 2);
  // IMAGE's file default is not carried as default_file, and default_value stays empty.
  EXPECT_FALSE(protos[2].has_default_file());
  EXPECT_EQ(protos[2].default_value(), "");
}

// A manifest with only command falls back to the container image named below and to an
// unprivileged container.
TEST(Parse, Defaults) {
  Parsed p = Parse("command: run\n");
  ASSERT_TRUE(p.ok()) << p.text();
  EXPECT_EQ(p.manifest().Container.Image, "ubuntu:26.04");
  EXPECT_FALSE(p.manifest().Container.Privileged);
  EXPECT_TRUE(p.manifest().Inputs.empty());
}

// Aliases expand where they are used, so they do not hide the anchor's key: x-labels is still
// reported as an unknown root key. An anchor on a known key can feed another key; here name takes
// the description's text.
TEST(Parse, AliasesAreFollowed) {
  Parsed p = Parse("x-labels: &l [a, b]\nlabels: *l\ncommand: run\n");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.text(), "line 1: x-labels: " + kRootKeys);
  p = Parse("labels: &l [a, b]\ndescription: &d text\nname: *d\ncommand: run\n");
  ASSERT_TRUE(p.ok()) << p.text();
  EXPECT_EQ(p.manifest().Name, "text");
}

// Proto on a release source fills the release block with asset_pattern and show_prereleases, the
// counterpart of the actions case in TheRecord.
TEST(Parse, ReleaseSourceProto) {
  Source s;
  s.Kind = SourceKind::kGitHubRelease;
  s.URL = "https://github.com/acme/fw";
  s.Pattern = "^fw-..\\.hex$";
  s.Prereleases = true;
  auto p = Proto(s);
  EXPECT_EQ(p.repository_url(), "https://github.com/acme/fw");
  ASSERT_TRUE(p.has_release());
  EXPECT_EQ(p.release().asset_pattern(), "^fw-..\\.hex$");
  EXPECT_TRUE(p.release().show_prereleases());
}

// * and ** both become .*, and ? becomes a single dot. Regex metacharacters are escaped, and the
// result is anchored with ^ and $, so an empty glob matches only an empty name. Multibyte text
// passes through unchanged, while a lone invalid byte is replaced by the three bytes the last case
// expects.
TEST(GlobPattern, Translations) {
  struct Case {
    std::string glob;
    std::string re;
  } cases[] = {
      {"*.bin", "^.*\\.bin$"},
      {"fw-??.hex", "^fw-..\\.hex$"},
      {"**/image*", "^.*/image.*$"},
      {"a+b (1)", "^a\\+b \\(1\\)$"},
      {"", "^$"},
      {"[a]{b}|^$", "^\\[a\\]\\{b\\}\\|\\^\\$$"},
      {"é*", "^é.*$"},
      {"a\xff", "^a\xef\xbf\xbd$"},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobPattern(c.glob), c.re) << c.glob;
  // 150 escaped dots at two bytes each, plus ^ and $, give 302.
  EXPECT_EQ(GlobPattern(std::string(150, '.')).size(), 302u);
}

TEST(Slug, FileNames) {
  const std::string stem101(101, 'a');
  const std::string stem100(100, 'b');
  const std::string file100 = stem100 + ".yml";
  const std::string file101 = stem101 + ".yaml";
  // The message shared by every stem that breaks the slug rules; an empty stem, as in ".yaml",
  // gets it too.
  const auto slugMessage = [](const std::string& stem) {
    return "\"" + stem +
           "\" cannot be a Runbook slug: use letters, digits, '.', '_' and '-', starting with a "
           "letter or digit, up to 100 characters";
  };
  struct Case {
    std::string file;
    std::string slug;
    std::string err;
  } cases[] = {
      {"flash-fw.yaml", "flash-fw", ""},
      {"nightly.build.yml", "nightly.build", ""},
      {".tavrik/runbooks/flash.yaml", "flash", ""},
      {file100, stem100, ""},
      {"flash.YAML", "",
       "\"flash.YAML\" is not a Runbook manifest: the file name must end in .yaml "
       "or .yml"},
      {"flash", "", "\"flash\" is not a Runbook manifest: the file name must end in .yaml or .yml"},
      {"-flash.yml", "", slugMessage("-flash")},
      {file101, "", slugMessage(stem101)},
      {".yaml", "", slugMessage("")},
      {"a b.yaml", "", slugMessage("a b")},
  };
  for (const auto& c : cases) {
    auto s = Slug(c.file);
    // An empty err marks a case that must succeed; ASSERT stops the test before *s is read.
    if (c.err.empty()) {
      ASSERT_TRUE(s.ok()) << c.file << ": " << s.error().text();
      EXPECT_EQ(*s, c.slug);
    } else {
      ASSERT_FALSE(s.ok()) << c.file;
      EXPECT_EQ(s.error().text(), c.err);
    }
  }
}

// CheckEnvVarName allows a leading underscore and refuses an empty name. Its TAVRIK_ reservation
// is case-sensitive, so tavrik_x passes. CheckManifestEnvVarName adds the well-known list on top.
TEST(Checks, Names) {
  EXPECT_EQ(CheckEnvVarName("_A1"), "");
  EXPECT_EQ(CheckEnvVarName("TAVRIK_X"), "the TAVRIK_ prefix is reserved for the platform");
  EXPECT_EQ(CheckEnvVarName("tavrik_x"), "");
  EXPECT_EQ(CheckEnvVarName(""), "the key must be a valid environment-variable name");
  EXPECT_EQ(CheckManifestEnvVarName("TMPDIR"), kWellKnown);
  EXPECT_EQ(CheckManifestEnvVarName("LC_"), kWellKnown);
  EXPECT_EQ(CheckManifestEnvVarName("PATHS"), "");

  const std::string wf =
      "an actions source needs the workflow file name, such as build.yml, with no directory";
  // A workflow must be a bare file name ending in lowercase .yml or .yaml, with no slash,
  // backslash or space. 253 a's plus .yml is refused as well.
  for (std::string name : {"release.yaml", "build.yml"}) EXPECT_EQ(CheckWorkflow(name), "") << name;
  for (std::string name : {"ci/build.yml", "build", "a b.yml", "a\\b.yml", "", "build.YML"}) {
    EXPECT_EQ(CheckWorkflow(name), wf) << name;
  }
  EXPECT_EQ(CheckWorkflow(std::string(253, 'a') + ".yml"), wf);

  // Branches may hold slashes, dots and dashes. They are refused for spaces, ~ ^ : ? * [ and
  // backslash, tab and DEL, the two-byte sequence in the last case, an empty name and a length of
  // 257.
  const std::string br = "an actions source needs a valid branch name";
  for (std::string name : {"feature/x", "main", "release-1.2"}) EXPECT_EQ(CheckBranch(name), "");
  for (std::string name :
       {"a b", "a~1", "a^", "a:b", "a?", "a*", "a[", "a\\b", "", "a\tb", "a\x7f", "a\xc2\x85"}) {
    EXPECT_EQ(CheckBranch(name), br) << name;
  }
  EXPECT_EQ(CheckBranch(std::string(257, 'a')), br);

  // An empty pattern gets a message built from the subject and noun passed in. A pattern that does
  // not compile gets the fixed message. Non-capturing groups with + are accepted.
  EXPECT_EQ(CheckPattern("file name", "", "a source"), "a source needs a file name pattern");
  EXPECT_EQ(CheckPattern("file name", "^a(b$", "a source"),
            "the file name pattern is not a valid regular expression");
  EXPECT_EQ(CheckPattern("file name", "^a(?:b|c)+$", "a source"), "");
}

}  // namespace
}  // namespace runbookmanifest
