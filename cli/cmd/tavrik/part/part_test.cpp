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
#include "testing/cli_env.h"

namespace tavrik {
namespace {

using Tokens = std::vector<std::pair<std::string, std::optional<v1::PartProtocol>>>;

// The protocol words the schema defines, in number order, each with its value.
Tokens schemaTokens() {
  const google::protobuf::EnumDescriptor* e = v1::PartProtocol_descriptor();
  std::vector<const google::protobuf::EnumValueDescriptor*> values;
  for (int i = 0; i < e->value_count(); ++i) {
    if (e->value(i)->number() != 0) values.push_back(e->value(i));
  }
  std::sort(values.begin(), values.end(),
            [](const auto* a, const auto* b) { return a->number() < b->number(); });
  Tokens out;
  for (const auto* v : values) {
    std::string word = textfmt::asciiLower(v->name().substr(std::string("PART_PROTOCOL_").size()));
    out.emplace_back(word, static_cast<v1::PartProtocol>(v->number()));
  }
  return out;
}

// The fixed list, each word as --port reads it back.
TEST(PartProtocolTokens, MatchTheSchema) {
  Tokens fixed;
  for (std::string_view word : partProtocolTokens()) {
    fixed.emplace_back(std::string(word), cloudtypes::parsePartProtocol(word));
  }
  EXPECT_EQ(fixed, schemaTokens());
}

TEST(PartProtocolTokens, ListedInTheHelpOfCreateAndEdit) {
  std::string line = "      Protocols: ";
  for (const auto& [word, value] : schemaTokens()) {
    line += (line.back() == ' ' ? "" : ", ") + word;
  }
  line += ".\n";
  for (const char* verb : {"create", "edit"}) {
    SCOPED_TRACE(verb);
    testkit::CliEnv cli;
    auto r = cli.run([](cmdline::Command& root) { root.add(newPartCommand()); },
                     {"part", verb, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tavrik
