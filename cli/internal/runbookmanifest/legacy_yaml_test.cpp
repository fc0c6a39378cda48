/*
 * Tests the legacy rendering by building records field by field and comparing the YAML text
 * exactly. One record sets every key, and another record is empty. Single inputs are rendered
 * alone to show which keys are left out, and record texts shaped like YAML must stay values.
 * rendered fails the test on a render error and yields an empty string so the comparison still
 * runs.
 */
#include "cli/internal/runbookmanifest/legacy_yaml.h"

#include <gtest/gtest.h>

#include "cli/internal/runbookmanifest/runbookmanifest.h"
#include "tavrik/v1/types.pb.h"

namespace runbookmanifest {
namespace {

namespace v1 = tavrik::v1;

v1::RunbookInput input(const std::string& key, v1::RunbookInputType type) {
  v1::RunbookInput in;
  in.set_key(key);
  in.set_type(type);
  return in;
}

std::string rendered(const v1::Runbook& rb) {
  auto text = legacyManifestYAML(rb);
  EXPECT_TRUE(text.ok()) << text.error().text();
  return text.ok() ? *text : "";
}

TEST(LegacyManifestYAML, EveryKey) {
  v1::Runbook rb;
  // Runbook id, slug, source and labels are set but never appear in the expected text.
  rb.set_runbook_id("rb-1");
  rb.set_slug("flash");
  rb.set_source("legacy");
  rb.add_labels("line-2");
  rb.set_name("Flash firmware");
  // A line break in a value turns it into a |- block.
  rb.set_description("Flashes the DUT.\nThen verifies it.");
  rb.set_image("registry.example.io/acme/flasher:3");
  rb.set_privileged(true);
  rb.add_included_secret_keys("API_TOKEN");
  rb.add_included_secret_keys("SIGNING_KEY");
  rb.set_entry_point("./flash.sh");

  auto port = input("PORT", v1::RUNBOOK_INPUT_TYPE_STRING);
  port.set_name("Serial port");
  port.set_description("where the DUT is wired");
  port.set_required(true);
  port.set_default_value("/dev/ttyUSB0");
  *rb.add_inputs() = port;

  auto mode = input("MODE", v1::RUNBOOK_INPUT_TYPE_ENUM);
  mode.add_enum_values("fast");
  // The expected text leaves no unquoted, while it quotes 42 and true below.
  mode.add_enum_values("no");
  mode.set_default_value("fast");
  *rb.add_inputs() = mode;

  auto image = input("IMAGE", v1::RUNBOOK_INPUT_TYPE_FILE);
  image.mutable_default_file()->set_filename("app.bin");
  // The sha256 text goes into the key's comment as it is, with no check of its form.
  image.mutable_default_file()->set_sha256("9f86d081");
  image.mutable_source()->set_repository_url("https://github.com/acme/fw");
  image.mutable_source()->mutable_release()->set_asset_pattern(R"(^app-.*\.bin$)");
  image.mutable_source()->mutable_release()->set_show_prereleases(true);
  *rb.add_inputs() = image;

  auto build = input("BUILD", v1::RUNBOOK_INPUT_TYPE_FILE);
  build.mutable_source()->set_repository_url("https://github.com/acme/fw");
  auto* actions = build.mutable_source()->mutable_actions();
  actions->set_workflow("build.yml");
  actions->set_artifact_pattern("fw-.*");
  *rb.add_inputs() = build;

  auto count = input("COUNT", v1::RUNBOOK_INPUT_TYPE_INTEGER);
  count.set_default_value("42");
  *rb.add_inputs() = count;

  // An unspecified type reads as string, and a source with only a URL is written as {}.
  auto plain = input("FLAG", v1::RUNBOOK_INPUT_TYPE_UNSPECIFIED);
  plain.set_default_value("true");
  plain.mutable_source()->set_repository_url("https://github.com/acme/other");
  *rb.add_inputs() = plain;

  // Keys appear in the order they are added, not sorted, and the stored default file shows only as
  // IMAGE's comment.
  EXPECT_EQ(rendered(rb),
            "name: Flash firmware\n"
            "description: |-\n"
            "  Flashes the DUT.\n"
            "  Then verifies it.\n"
            "container:\n"
            "  image: registry.example.io/acme/flasher:3\n"
            "  privileged: true\n"
            "secrets:\n"
            "  - API_TOKEN\n"
            "  - SIGNING_KEY\n"
            "inputs:\n"
            "  PORT:\n"
            "    name: Serial port\n"
            "    description: where the DUT is wired\n"
            "    type: string\n"
            "    required: true\n"
            "    default: /dev/ttyUSB0\n"
            "  MODE:\n"
            "    type: enum\n"
            "    values:\n"
            "      - fast\n"
            "      - no\n"
            "    default: fast\n"
            "  IMAGE: # stored default file app.bin (sha256 9f86d081)\n"
            "    type: file\n"
            "    source:\n"
            "      kind: github-release\n"
            "      url: https://github.com/acme/fw\n"
            "      regex: ^app-.*\\.bin$\n"
            "      prereleases: true\n"
            "  BUILD:\n"
            "    type: file\n"
            "    source:\n"
            "      kind: github-action\n"
            "      url: https://github.com/acme/fw\n"
            "      workflow: build.yml\n"
            "      branch: \"\"\n"
            "      regex: fw-.*\n"
            "  COUNT:\n"
            "    type: integer\n"
            "    default: \"42\"\n"
            "  FLAG:\n"
            "    type: string\n"
            "    default: \"true\"\n"
            "    source: {}\n"
            "command: ./flash.sh\n");
}

// Source and labels give no key, so an empty record is only its container with the default image.
TEST(LegacyManifestYAML, AnEmptyRecordIsItsContainer) {
  v1::Runbook rb;
  rb.set_source("legacy");
  rb.add_labels("never shown");
  EXPECT_EQ(rendered(rb), "container:\n  image: ubuntu:26.04\n");
}

TEST(LegacyInputNode, LeavesOutWhatSaysNothing) {
  struct Case {
    std::string name;
    v1::RunbookInput in;
    std::string yaml;  // the input's mapping written alone
  } cases[] = {
      {"unspecified type, not required, no default", input("A", v1::RUNBOOK_INPUT_TYPE_UNSPECIFIED),
       "type: string\n"},
      {"a file with a stored default file and no default value",
       [] {
         // A stored default file adds nothing to the input's own mapping; only the document writer
         // puts it in a comment.
         auto in = input("F", v1::RUNBOOK_INPUT_TYPE_FILE);
         in.mutable_default_file()->set_filename("x.bin");
         return in;
       }(),
       "type: file\n"},
      {"a release source without prereleases",
       [] {
         // With no URL set, url is still written, as an empty quoted string.
         auto in = input("F", v1::RUNBOOK_INPUT_TYPE_FILE);
         in.mutable_source()->mutable_release()->set_asset_pattern(".*");
         return in;
       }(),
       "type: file\nsource:\n  kind: github-release\n  url: \"\"\n  regex: .*\n"},
      {"a type the record does not know", input("X", static_cast<v1::RunbookInputType>(99)),
       "type: string\n"},
  };
  for (const auto& c : cases) {
    // The input's mapping is written as a document of its own, with no key above it.
    auto text = yamltree::write(legacyInputNode(c.in));
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, c.yaml) << c.name;
  }
}

// A name or comment from the record cannot add keys to the document.
TEST(LegacyManifestYAML, RecordTextsCannotChangeTheStructure) {
  v1::Runbook rb;
  // The line breaks put the name in a block scalar, so container: stays text inside it.
  rb.set_name("x\ncontainer:\n  privileged: true");
  // The expected single quotes keep ': ' and ' #' from being read as a key or a comment.
  rb.set_entry_point("run: #1");
  auto in = input("IMAGE", v1::RUNBOOK_INPUT_TYPE_FILE);
  // The writer writes the line breaks as \n, keeping the comment on one line; the empty sha256
  // leaves (sha256 ).
  in.mutable_default_file()->set_filename("a.bin)\n  type: string\n#");
  *rb.add_inputs() = in;
  EXPECT_EQ(rendered(rb),
            "name: |-\n"
            "  x\n"
            "  container:\n"
            "    privileged: true\n"
            "container:\n"
            "  image: ubuntu:26.04\n"
            "inputs:\n"
            "  IMAGE: # stored default file a.bin)\\n  type: string\\n# (sha256 )\n"
            "    type: file\n"
            "command: 'run: #1'\n");
}

}  // namespace
}  // namespace runbookmanifest
