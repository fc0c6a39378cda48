// runbook list and runbook show against the fake cloud.
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "cli/cmd/tavrik/runbook/catalog_test_fixture.h"
#include "testing/git_repo.h"

namespace tavrik::catalogtest {
namespace {

// A refusal that the fake cloud can return for any call named in refuse. Every such case expects
// kNotAuthorized on stderr and exit status 1.
const grpc::Status kDenied(grpc::StatusCode::PERMISSION_DENIED, "denied");
const std::string kNotAuthorized =
    "tavrik: not authorized — ask an Admin of your organization for access\n";

class RunbookList : public CatalogRuns {
 protected:
  // The fake registry's host includes the fake cloud's port, so only image references under this
  // host are shortened in the table.
  std::string registryHost() const { return "registry.0.0.1:" + std::to_string(cloud_.port()); }
};

// The three runbooks cover three cases. The first is a pushed runbook with labels and an image
// under the fake registry. The second is a legacy runbook whose production version is set yet
// shows "-". The third is a pushed runbook whose name holds an escape sequence, which must appear
// as literal text.
TEST_F(RunbookList, Table) {
  auto flash = pushed("rb-1", "acme/fw", "flash", "main");
  flash.set_name("Flash firmware");
  flash.add_labels("line-2");
  flash.add_labels("bench");
  flash.set_image(registryHost() + "/acme/flasher:3");
  flash.set_description("Flashes the DUT");
  auto old = legacy("rb-2", "Old burn-in", "burn-in");
  old.set_production_version("v1");  // a legacy runbook shows none
  old.set_image("docker.io/library/ubuntu:22.04");
  auto evil = pushed("rb-3", "acme/fw", "evil");
  evil.set_name("Evil\x1b[2J");
  base_.runbooks = {flash, old, evil};

  // The IMAGE column is as wide as the unshortened docker.io reference, because that image is not
  // under the fake registry and stays whole. The escaped name is wider than the raw one, and the
  // NAME column widens to fit it.
  const std::string listed = table(
      " NAME            SOURCE   SLUG     PRODUCTION  LABELS        IMAGE                          "
      " "
      "DESCRIPTION     ",
      {" Flash firmware  acme/fw  flash    main        line-2,bench  flasher:3                     "
       "  "
       "Flashes the DUT ",
       " Old burn-in     legacy   burn-in  -           -             "
       "docker.io/library/ubuntu:22.04  "
       "                ",
       " Evil\\x1b[2J     acme/fw  evil     -           -                                          "
       "   "
       "                "});
  // Each case runs against base_ as changed by its setup, then checks the calls the fake cloud
  // recorded, stdout, stderr and the exit status.
  expectRuns({
      {.name = "every runbook in reply order",
       .args = {"runbook", "list"},
       .calls = {"ListRunbooks"},
       .out = listed},
      {.name = "positional arguments are ignored",
       .args = {"runbook", "list", "extra", "words"},
       .calls = {"ListRunbooks"},
       .out = listed},
      {.name = "none",
       .setup = [](Catalog& c) { c.runbooks.clear(); },
       .args = {"runbook", "list"},
       .calls = {"ListRunbooks"},
       .out = "No runbooks.\n"},
      {.name = "none as JSON",
       .setup = [](Catalog& c) { c.runbooks.clear(); },
       .args = {"runbook", "list", "--format", "json"},
       .calls = {"ListRunbooks"},
       .out = "[]\n"},
  });
}

// Each entry in .calls shows the call name followed by its request in text form, so these cases
// check what the request carries.
TEST_F(RunbookList, Requests) {
  base_.runbooks = {pushed("rb-1", "acme/fw", "flash")};
  const std::string listed =
      table(" NAME   SOURCE   SLUG   PRODUCTION  LABELS  IMAGE  DESCRIPTION ",
            {" flash  acme/fw  flash  -           -                          "});
  // The yaml-format case lists no calls, because the format is rejected before the cloud is
  // opened.
  expectRuns({
      {.name = "each --label is one label, commas and all",
       .args = {"runbook", "list", "--label", "a", "--label", "b,c"},
       .calls = {R"(ListRunbooks labels: "a" labels: "b,c")"},
       .out = listed},
      {.name = "archived runbooks asked for",
       .args = {"runbook", "list", "--archived"},
       .calls = {"ListRunbooks include_archived: true"},
       .out = listed},
      {.name = "a format that is neither text nor json",
       .args = {"runbook", "list", "--format", "yaml"},
       .err = "tavrik: unknown --format \"yaml\" (want text or json)\n",
       .status = 1},
      {.name = "a refused listing",
       .setup = [](Catalog& c) { c.refuse["ListRunbooks"] = kDenied; },
       .args = {"runbook", "list"},
       .calls = {"ListRunbooks"},
       .err = kNotAuthorized,
       .status = 1},
  });
}

TEST_F(RunbookList, ArchivedColumnOnlyWhenOneIsArchived) {
  auto gone = pushed("rb-2", "acme/fw", "gone");
  // Setting archived_at on one runbook makes the ARCHIVED column appear for every row, with "-"
  // for the runbook that is not archived.
  gone.mutable_archived_at()->set_seconds(kPushedAt);
  base_.runbooks = {pushed("rb-1", "acme/fw", "flash"), gone};
  expectRuns(
      {{.name = "one archived",
        .args = {"runbook", "list", "--archived"},
        .calls = {"ListRunbooks include_archived: true"},
        .out = table(" NAME   SOURCE   SLUG   PRODUCTION  LABELS  IMAGE  DESCRIPTION  ARCHIVED"
                     "            ",
                     {" flash  acme/fw  flash  -           -                           -"
                      "                   ",
                      " gone   acme/fw  gone   -           -                           2026-01-02 "
                      "03:04:05 "})}});
}

// JSON skips terminal escaping. The slug keeps its raw escape byte, and the label "a,b" stays one
// string.
TEST_F(RunbookList, JSONHoldsTheRecordsExactly) {
  auto rb = pushed("rb-1", "acme/fw", "flash\x1b");
  rb.add_labels("a,b");
  base_.runbooks = {rb};
  // Called after base_ is set and before run, because this test runs the command directly rather
  // than through expectRuns.
  reset();
  auto r = run({"runbook", "list", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["runbookId"], "rb-1");
  EXPECT_EQ(doc[0]["slug"], "flash\x1b");
  EXPECT_EQ(doc[0]["labels"], nlohmann::json::array({"a,b"}));
  EXPECT_EQ(doc[0]["description"], "");  // default values are written
}

class RunbookShow : public CatalogRuns {
 protected:
  // The catalogue holds rb-1, pushed with production version main, rb-2, pushed with none, and the
  // legacy record. records["rb-9"] gives GetRunbook the full legacy definition.
  void SetUp() override {
    CatalogRuns::SetUp();
    auto flash = pushed("rb-1", "acme/fw", "flash", "main");
    flash.set_name("Flash firmware");
    flash.set_description("Flashes the DUT");
    flash.add_labels("line-2");
    flash.add_labels("bench");
    base_.runbooks = {flash, pushed("rb-2", "acme/fw", "fresh"), legacyRecord()};
    base_.records["rb-9"] = legacyRecord();

    v1::ListRunbookVersionsResponse versions;
    // The second argument marks main as production. Its manifest mixes the string default "42"
    // with the number default 3, so the YAML output must keep the two types apart. Its command
    // spans two lines.
    auto main = version("main", true);
    main.set_commit("0123456789abcdef0123");
    main.mutable_pushed_at()->set_seconds(kPushedAt);
    main.set_pushed_by("u-1");
    main.set_pushed_by_name("Ana Lima");
    *main.mutable_manifest() = manifest(
        R"({"name": "Flash firmware", "container": {"image": "flasher:3"},
            "inputs": {"COUNT": {"type": "integer", "default": "42"},
                       "RETRIES": {"type": "integer", "default": 3}},
            "files": ["scripts/*.sh"], "command": "./flash.sh\n./verify.sh"})");
    *versions.add_versions() = main;
    // feat/A is dirty, has a pusher id but no display name, and stores no manifest, so naming it
    // prints nothing.
    auto feat = version("feat/A");
    feat.set_commit("abc123");
    feat.set_dirty(true);
    feat.set_pushed_by("u-2");
    *versions.add_versions() = feat;
    // bare's command is the string "true", which the YAML writer must quote so it is not read back
    // as a boolean.
    auto bare = version("bare");
    *bare.mutable_manifest() = manifest(R"({"command": "true"})");
    *versions.add_versions() = bare;
    auto push = versions.add_pushes();
    push->set_push_id("push-1");
    push->set_version("main");
    base_.versions["rb-1"] = versions;

    // rb-2 lists dev first, with a manifest, then old, without one. With no production version
    // set, dev's manifest is the one shown.
    v1::ListRunbookVersionsResponse fresh;
    auto first = version("dev");
    *first.mutable_manifest() = manifest(R"({"command": "make"})");
    *fresh.add_versions() = first;
    *fresh.add_versions() = version("old");
    base_.versions["rb-2"] = fresh;
  }

  // A parse failure is recorded by EXPECT_TRUE, but the Struct is returned and used either way.
  static google::protobuf::Struct manifest(const std::string& json) {
    google::protobuf::Struct s;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
    return s;
  }

  // Every optional field is set, so the plain view prints each of its lines, and the enum input
  // exercises the enum(hot|cold) type text.
  static v1::Runbook legacyRecord() {
    auto rb = legacy("rb-9", "Old burn-in", "burn-in");
    rb.set_description("Burns in the DUT");
    rb.set_image("ubuntu:22.04");
    rb.set_entry_point("./burn.sh");
    rb.set_privileged(true);
    rb.add_included_secret_keys("API_TOKEN");
    rb.add_included_secret_keys("KEY");
    auto* hours = rb.add_inputs();
    hours->set_key("HOURS");
    hours->set_type(v1::RUNBOOK_INPUT_TYPE_INTEGER);
    hours->set_required(true);
    hours->set_default_value("48");
    hours->set_description("how long");
    auto* mode = rb.add_inputs();
    mode->set_key("MODE");
    mode->set_type(v1::RUNBOOK_INPUT_TYPE_ENUM);
    mode->add_enum_values("hot");
    mode->add_enum_values("cold");
    return rb;
  }
};

// Keys come out sorted. The two-line command becomes a literal block with strip chomping (|-). The
// string default "42" is quoted while the integer 3 stays plain.
const std::string kCatalogFlashManifest =
    "command: |-\n"
    "  ./flash.sh\n"
    "  ./verify.sh\n"
    "container:\n"
    "  image: flasher:3\n"
    "files:\n"
    "  - scripts/*.sh\n"
    "inputs:\n"
    "  COUNT:\n"
    "    default: \"42\"\n"
    "    type: integer\n"
    "  RETRIES:\n"
    "    default: 3\n"
    "    type: integer\n"
    "name: Flash firmware\n";

// In the full text view of rb-1, the commit is cut to 12 characters and the missing push time
// shows "-". The production version's manifest comes last.
const std::string kFlashView =
    "Runbook:     acme/fw/flash\n"
    "Name:        Flash firmware\n"
    "Description: Flashes the DUT\n"
    "Source:      acme/fw\n"
    "Labels:      line-2, bench\n"
    "Production:  main\n"
    "\n" +
    table(" VERSION  PRODUCTION  COMMIT        DIRTY  PUSHED               BY       ",
          {" main     yes         0123456789ab  -      2026-01-02 03:04:05  Ana Lima ",
           " feat/A   -           abc123        yes    -                    u-2      ",
           " bare     -           -             -      -                    -        "}) +
    "\n"
    "Manifest of main:\n"
    "\n" +
    kCatalogFlashManifest;

// The short slug "flash" resolves to the same runbook as acme/fw/flash, and plain prints the same
// view as text for a pushed runbook. Erasing rb-2's versions leaves the header and an empty table,
// with no manifest section.
TEST_F(RunbookShow, PushedRunbook) {
  expectRuns({
      {.name = "the production version's manifest",
       .args = {"runbook", "show", "acme/fw/flash"},
       .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-1")"},
       .out = kFlashView},
      {.name = "plain prints what text prints",
       .args = {"runbook", "show", "flash", "--format", "plain"},
       .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-1")"},
       .out = kFlashView},
      {.name = "no production version: the first listed",
       .args = {"runbook", "show", "acme/fw/fresh"},
       .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-2")"},
       .out = "Runbook:     acme/fw/fresh\n"
              "Name:        fresh\n"
              "Source:      acme/fw\n"
              "Production:  none\n"
              "\n"
              " VERSION  PRODUCTION  COMMIT  DIRTY  PUSHED  BY \n"
              "────────────────────────────────────────────────\n"
              " dev      -           -       -      -       -  \n"
              " old      -           -       -      -       -  \n"
              "\n"
              "Manifest of dev:\n"
              "\n"
              "command: make\n"},
      {.name = "no versions",
       .setup = [](Catalog& c) { c.versions.erase("rb-2"); },
       .args = {"runbook", "show", "acme/fw/fresh"},
       .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-2")"},
       .out = "Runbook:     acme/fw/fresh\n"
              "Name:        fresh\n"
              "Source:      acme/fw\n"
              "Production:  none\n"
              "\n"
              " VERSION  PRODUCTION  COMMIT  DIRTY  PUSHED  BY \n"
              "────────────────────────────────────────────────\n"},
  });
}

// A named version prints only its manifest, with no header or table.
TEST_F(RunbookShow, NamedVersion) {
  const std::vector<std::string> calls = {"ListRunbooks",
                                          R"(ListRunbookVersions runbook_id: "rb-1")"};
  // The error lists every version in reply order. The name comparison is case-sensitive in both
  // the text and the JSON paths.
  const std::string missing =
      "tavrik: the runbook has no version \"feat/a\" (versions: main, feat/A, bare)\n";
  expectRuns({
      {.name = "only its manifest",
       .args = {"runbook", "show", "acme/fw/flash@bare"},
       .calls = calls,
       .out = "command: \"true\"\n"},
      {.name = "a version without a stored manifest prints nothing",
       .args = {"runbook", "show", "acme/fw/flash@feat/A"},
       .calls = calls},
      {.name = "case counts",
       .args = {"runbook", "show", "acme/fw/flash@feat/a"},
       .calls = calls,
       .err = missing,
       .status = 1},
      {.name = "case counts in JSON too",
       .args = {"runbook", "show", "acme/fw/flash@feat/a", "--format", "json"},
       .calls = calls,
       .err = missing,
       .status = 1},
      {.name = "one version as JSON",
       .args = {"runbook", "show", "acme/fw/flash@feat/A", "--format", "json"},
       .calls = calls,
       .out = "{\n"
              "  \"version\": \"feat/A\",\n"
              "  \"production\": false,\n"
              "  \"commit\": \"abc123\",\n"
              "  \"dirty\": true,\n"
              "  \"pushedBy\": \"u-2\",\n"
              "  \"pushedByName\": \"\",\n"
              "  \"bundleSha256\": \"\",\n"
              "  \"displayName\": \"\",\n"
              "  \"description\": \"\",\n"
              "  \"image\": \"\",\n"
              "  \"privileged\": false,\n"
              "  \"inputs\": [],\n"
              "  \"secretKeys\": [],\n"
              "  \"labels\": []\n"
              "}\n"},
  });
}

// The reply is cut to one version and one push so it can be compared whole. Fields left at their
// defaults still appear in the JSON.
TEST_F(RunbookShow, VersionsAndPushesAsJSON) {
  base_.versions["rb-2"].add_pushes()->set_push_id("push-7");
  // Drops old, leaving dev as the only version.
  base_.versions["rb-2"].mutable_versions()->RemoveLast();
  expectRuns({{.name = "the whole reply",
               .args = {"runbook", "show", "fresh", "--format", "json"},
               .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-2")"},
               .out = "{\n"
                      "  \"versions\": [\n"
                      "    {\n"
                      "      \"version\": \"dev\",\n"
                      "      \"production\": false,\n"
                      "      \"commit\": \"\",\n"
                      "      \"dirty\": false,\n"
                      "      \"pushedBy\": \"\",\n"
                      "      \"pushedByName\": \"\",\n"
                      "      \"bundleSha256\": \"\",\n"
                      "      \"displayName\": \"\",\n"
                      "      \"description\": \"\",\n"
                      "      \"image\": \"\",\n"
                      "      \"privileged\": false,\n"
                      "      \"inputs\": [],\n"
                      "      \"secretKeys\": [],\n"
                      "      \"labels\": [],\n"
                      "      \"manifest\": {\n"
                      "        \"command\": \"make\"\n"
                      "      }\n"
                      "    }\n"
                      "  ],\n"
                      "  \"pushes\": [\n"
                      "    {\n"
                      "      \"pushId\": \"push-7\",\n"
                      "      \"source\": \"\",\n"
                      "      \"version\": \"\",\n"
                      "      \"commit\": \"\",\n"
                      "      \"dirty\": false,\n"
                      "      \"pushedBy\": \"\",\n"
                      "      \"pushedByName\": \"\",\n"
                      "      \"bundleSha256\": \"\",\n"
                      "      \"bundleUnchanged\": false\n"
                      "    }\n"
                      "  ]\n"
                      "}\n"}});
}

// The legacy path asks for the record with GetRunbook after the listing. Its text output is the
// declaring manifest, whose keys follow the manifest's own order rather than being sorted.
TEST_F(RunbookShow, LegacyRunbook) {
  const std::vector<std::string> calls = {"ListRunbooks", R"(GetRunbook runbook_id: "rb-9")"};
  expectRuns({
      {.name = "the manifest that declares it",
       .args = {"runbook", "show", "Old burn-in"},
       .calls = calls,
       .out = "name: Old burn-in\n"
              "description: Burns in the DUT\n"
              "container:\n"
              "  image: ubuntu:22.04\n"
              "  privileged: true\n"
              "secrets:\n"
              "  - API_TOKEN\n"
              "  - KEY\n"
              "inputs:\n"
              "  HOURS:\n"
              "    description: how long\n"
              "    type: integer\n"
              "    required: true\n"
              "    default: \"48\"\n"
              "  MODE:\n"
              "    type: enum\n"
              "    values:\n"
              "      - hot\n"
              "      - cold\n"
              "command: ./burn.sh\n"},
      {.name = "plain",
       .args = {"runbook", "show", "burn-in", "--format", "plain"},
       .calls = calls,
       .out = "Name:        Old burn-in\n"
              "ID:          rb-9\n"
              "Description: Burns in the DUT\n"
              "Image:       ubuntu:22.04\n"
              "Entry point: ./burn.sh\n"
              "Privileged:  true (full host device access)\n"
              "Secrets:     API_TOKEN, KEY\n"
              "--- inputs ---\n" +
              table(" KEY    TYPE            REQUIRED  DEFAULT  DESCRIPTION ",
                    {" HOURS  integer         yes       48       how long    ",
                     " MODE   enum(hot|cold)                                 "})},
      {.name = "plain without inputs",
       .setup =
           [](Catalog& c) {
             // With every optional field cleared, only the Name, ID and Image lines remain.
             auto& rb = c.records["rb-9"];
             rb.clear_inputs();
             rb.clear_included_secret_keys();
             rb.clear_description();
             rb.clear_entry_point();
             rb.set_privileged(false);
           },
       .args = {"runbook", "show", "burn-in", "--format", "plain"},
       .calls = calls,
       .out = "Name:        Old burn-in\n"
              "ID:          rb-9\n"
              "Image:       ubuntu:22.04\n"},
      {.name = "named with a version: refused before any fetch",
       .args = {"runbook", "show", "burn-in@v2"},
       .calls = {"ListRunbooks"},
       .err = "tavrik: runbook \"Old burn-in\" was created before bundles and has no versions to "
              "name\n",
       .status = 1},
      {.name = "a bad format is found after the fetch",
       .args = {"runbook", "show", "burn-in", "--format", "yaml"},
       .calls = calls,
       .err = "tavrik: unknown --format \"yaml\": expected text, plain, or json\n",
       .status = 1},
      {.name = "a refused fetch",
       .setup = [](Catalog& c) { c.refuse["GetRunbook"] = kDenied; },
       .args = {"runbook", "show", "burn-in"},
       .calls = calls,
       .err = kNotAuthorized,
       .status = 1},
  });
}

// The JSON of a legacy record holds the raw record fields, including empty ones such as
// scriptContents.
TEST_F(RunbookShow, LegacyRunbookAsJSON) {
  reset();
  auto r = run({"runbook", "show", "burn-in", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["runbookId"], "rb-9");
  EXPECT_EQ(doc["entryPoint"], "./burn.sh");
  EXPECT_EQ(doc["inputs"][1]["enumValues"], nlohmann::json::array({"hot", "cold"}));
  EXPECT_EQ(doc["scriptContents"], "");
}

// Checks happen in this order. Resolution fails first, even when the format is also bad. Then a
// pushed runbook's format is checked before its versions are requested. Format names compare
// exactly, so "JSON" is rejected.
TEST_F(RunbookShow, Failures) {
  expectRuns({
      {.name = "an unknown runbook is reported before a bad format",
       .args = {"runbook", "show", "nope", "--format", "yaml"},
       .calls = {"ListRunbooks"},
       .err = "tavrik: no runbook named \"nope\"\n",
       .status = 1},
      {.name = "a bad format on a pushed runbook, before its versions",
       .args = {"runbook", "show", "flash", "--format", "yaml"},
       .calls = {"ListRunbooks"},
       .err = "tavrik: unknown --format \"yaml\": expected text, plain, or json\n",
       .status = 1},
      {.name = "formats compare exactly",
       .args = {"runbook", "show", "flash", "--format", "JSON"},
       .calls = {"ListRunbooks"},
       .err = "tavrik: unknown --format \"JSON\": expected text, plain, or json\n",
       .status = 1},
      {.name = "refused versions",
       .setup = [](Catalog& c) { c.refuse["ListRunbookVersions"] = kDenied; },
       .args = {"runbook", "show", "flash"},
       .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-1")"},
       .err = kNotAuthorized,
       .status = 1},
      {.name = "a refused listing",
       .setup = [](Catalog& c) { c.refuse["ListRunbooks"] = kDenied; },
       .args = {"runbook", "show", "flash"},
       .calls = {"ListRunbooks"},
       .err = kNotAuthorized,
       .status = 1},
  });
}

// Texts of the cloud reach the terminal escaped, in the views and the
// manifest alike.
TEST_F(RunbookShow, OutsideTextIsEscaped) {
  // rb-2's name carries an OSC sequence ended by BEL, and dev's pusher name carries a
  // right-to-left override. Both appear escaped in the header and the table.
  base_.runbooks[1].set_name("fresh\x1b]0;owned\a");
  auto& versions = base_.versions["rb-2"];
  versions.mutable_versions(0)->set_pushed_by_name("Eve\u202e");
  *versions.mutable_versions(0)->mutable_manifest() =
      manifest(R"({"command": "echo \u001b[2J", "name": "a\u202eb"})");
  expectRuns({{.name = "escaped",
               .args = {"runbook", "show", "fresh"},
               .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-2")"},
               .out = "Runbook:     acme/fw/fresh\n"
                      "Name:        fresh\\x1b]0;owned\\a\n"
                      "Source:      acme/fw\n"
                      "Production:  none\n"
                      "\n" +
                      table(" VERSION  PRODUCTION  COMMIT  DIRTY  PUSHED  BY        ",
                            {" dev      -           -       -      -       Eve\\u202e ",
                             " old      -           -       -      -       -         "}) +
                      "\n"
                      "Manifest of dev:\n"
                      "\n"
                      "command: \"echo \\e[2J\"\n"
                      "name: \"a\\u202Eb\"\n"}});
}

// A short slug that two sources share is settled by the working
// directory's repository.
TEST_F(RunbookShow, TheCurrentRepositoryChoosesAmongSharedSlugs) {
  // A second runbook with the short slug "fresh", under other/tools, makes that slug ambiguous.
  base_.runbooks.push_back(pushed("rb-5", "other/tools", "fresh"));
  base_.versions["rb-5"].add_versions()->set_version("v5");
  const std::string other =
      "Runbook:     other/tools/fresh\n"
      "Name:        fresh\n"
      "Source:      other/tools\n"
      "Production:  none\n"
      "\n"
      " VERSION  PRODUCTION  COMMIT  DIRTY  PUSHED  BY \n"
      "────────────────────────────────────────────────\n"
      " v5       -           -       -      -       -  \n";

  // Inside a repository whose origin remote points at other/tools, the short slug resolves to that
  // source's runbook.
  testkit::GitRepo repo;
  repo.git({"remote", "add", "origin", "https://github.com/other/tools.git"});
  expectRuns({{.name = "in the repository of other/tools",
               .args = {"runbook", "show", "fresh"},
               .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-5")"},
               .out = other}},
             repo.path());

  // Without an origin the tie remains. The error lists both full slugs with the @version kept,
  // then says why the repository could not decide.
  testkit::GitRepo noOrigin;
  expectRuns({{.name = "in a repository without an origin",
               .args = {"runbook", "show", "fresh@v5"},
               .calls = {"ListRunbooks"},
               .err = "tavrik: 2 runbooks are named \"fresh\"; name one of them in full:\n"
                      "  acme/fw/fresh@v5\n"
                      "  other/tools/fresh@v5\n"
                      "(the current repository was not used to choose: the repository has no "
                      "remote named origin)\n",
               .status = 1}},
             noOrigin.path());
}

}  // namespace
}  // namespace tavrik::catalogtest
