/*
 * Table-driven checks of each imageref function, with each failure labelled by its input. The last
 * test sets the server through the environment and reads the registry host the way a run does.
 */
#include "cli/internal/imageref/imageref.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace imageref {
namespace {

TEST(HumanizeBytes, StepsOf1024) {
  // The 1048575 case shows the unit chosen by shift before rounding: 1023.999 KB rounds to "1024.0
  // KB". INT64_MAX lands on the last letter as "8.0 EB", and negatives stay in bytes.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{5} << 40, "5.0 TB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanizeBytes(n), want) << n;
}

TEST(SplitImageRef, TagsDigestsAndRegistryPorts) {
  struct Case {
    const char* ref;
    const char* repo;
    const char* tag;
  };
  // The empty ref still gets "latest", and "a:b:c" splits at its last ":".
  const Case cases[] = {
      {"dut-tools", "dut-tools", "latest"},
      {"dut-tools:v3", "dut-tools", "v3"},
      {"host:5000/acme/tool", "host:5000/acme/tool", "latest"},
      {"host:5000/acme/tool:2", "host:5000/acme/tool", "2"},
      {"tool@sha256:abc", "tool", "sha256:abc"},
      {"a:b:c", "a:b", "c"},
      {"", "", "latest"},
  };
  for (const Case& c : cases) {
    auto [repo, tag] = splitImageRef(c.ref);
    EXPECT_EQ(repo, c.repo) << c.ref;
    EXPECT_EQ(tag, c.tag) << c.ref;
  }
}

TEST(ShortImageRef, DropsTheOrganisationsRegistryAndSegment) {
  const std::string host = "registry.tavrik.io:8443";
  struct Case {
    std::string ref;
    std::string host;
    std::string want;
  };
  // The "x" case puts other text right after the host, which must not match without its "/". An
  // empty host leaves every ref as it is.
  const Case cases[] = {
      {host + "/acme/tool:1", host, "tool:1"},
      {host + "/tool:1", host, "tool:1"},
      {"docker.io/library/alpine:3", host, "docker.io/library/alpine:3"},
      {"alpine:3", host, "alpine:3"},
      {host + "x/acme/tool:1", host, host + "x/acme/tool:1"},
      {host + "/acme/tool:1", "", host + "/acme/tool:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortImageRef(c.ref, c.host), c.want) << c.ref;
}

TEST(RegistryHost, FollowsFromTheServer) {
  struct Case {
    const char* server;
    const char* hostPort;
    const char* registry;  // nullptr: no registry host
  };
  const Case cases[] = {
      {"api.tavrik.io:8443", "api.tavrik.io:8443", "registry.tavrik.io:8443"},
      {"https://api.tavrik.io:8443/v1/x", "api.tavrik.io:8443", "registry.tavrik.io:8443"},
      {"http://api.eu.tavrik.io", "api.eu.tavrik.io", "registry.eu.tavrik.io"},
      {"HTTPS://Api.X.io", "HTTPS:", nullptr},
      {"localhost:7443", "localhost:7443", nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(serverHostPort(c.server), c.hostPort);
    auto got = registryHostFromServer(c.server);
    if (c.registry == nullptr) {
      ASSERT_FALSE(got.ok());
      // textfmt::quote puts the server between double quotes in the message.
      EXPECT_EQ(got.error().text(), std::string("cannot derive registry host from server \"") +
                                        c.server + "\" (expected api.<domain>)");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.registry);
    }
  }
}

TEST(DisplayRegistryHost, EmptyWhenNoneFollows) {
  testkit::ScopedEnv env;
  // With an API key also set, TAVRIK_SERVER decides the server that ResolveServer returns. A
  // server whose host has no dot gives "" rather than an error.
  env.set("TAVRIK_API_KEY", "key");
  env.set("TAVRIK_SERVER", "https://api.lab.example:9443");
  EXPECT_EQ(displayRegistryHost(), "registry.lab.example:9443");
  env.set("TAVRIK_SERVER", "localhost:7443");
  EXPECT_EQ(displayRegistryHost(), "");
}

}  // namespace
}  // namespace imageref
