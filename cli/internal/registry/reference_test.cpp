#include "cli/internal/registry/reference.h"

#include <gtest/gtest.h>

namespace registry {
namespace {

TEST(Reference, ReadsAsTheDockerToolsDo) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string text;
    std::string name;  // Reference::name(), or the error
    bool implicitTag = false;
  } cases[] = {
      {"ubuntu", "index.docker.io/library/ubuntu:latest", true},
      {"acme/tool:v3", "index.docker.io/acme/tool:v3"},
      {"registry.x.io:8443/acme/tool", "registry.x.io:8443/acme/tool:latest", true},
      {"localhost/tool:1.0", "localhost/tool:1.0"},
      {"localhost:5000/a/b/c:x_y-z.1", "localhost:5000/a/b/c:x_y-z.1"},
      {"[::1]:5000/tool:v", "[::1]:5000/tool:v"},
      {"tool@" + digest, "index.docker.io/library/tool@" + digest},
      {"acme/a.b__c--d:_v", "index.docker.io/acme/a.b__c--d:_v"},
      {"my_host.io/e", "could not parse reference: my_host.io/e"},
      {"registry.x.io/acme/tool:sha256:" + std::string(64, 'a'),
       "could not parse reference: registry.x.io/acme/tool:sha256:" + std::string(64, 'a')},
      {"Tool:v1", "could not parse reference: Tool:v1"},
      {"acme/../tool", "could not parse reference: acme/../tool"},
      {"acme//tool", "could not parse reference: acme//tool"},
      {"acme/tool:", "could not parse reference: acme/tool:"},
      {"acme/tool:-v", "could not parse reference: acme/tool:-v"},
      {"acme/tool:v?x=1", "could not parse reference: acme/tool:v?x=1"},
      {"tool@sha256:abc", "could not parse reference: tool@sha256:abc"},
      {"", "could not parse reference: "},
      {"reg.io:port/tool", "could not parse reference: reg.io:port/tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = parseReference(c.text);
    if (!ref) {
      EXPECT_EQ(ref.error().text(), c.name);
      continue;
    }
    EXPECT_EQ(ref->name(), c.name);
    EXPECT_EQ(ref->implicitTag, c.implicitTag);
  }
}

TEST(Reference, NamesFromElsewhereAreCheckedAlone) {
  EXPECT_TRUE(validRepository("acme/dut-tools"));
  EXPECT_FALSE(validRepository("acme/../x"));
  EXPECT_FALSE(validRepository("/acme"));
  EXPECT_TRUE(validTag("v3"));
  EXPECT_FALSE(validTag("v3/../x"));
  EXPECT_FALSE(validTag(std::string(129, 'a')));
  EXPECT_TRUE(validDigest("sha256:" + std::string(64, '0')));
  EXPECT_FALSE(validDigest("sha256:" + std::string(64, 'A')));
}

}  // namespace
}  // namespace registry
