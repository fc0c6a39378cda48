// The feature gate as the whole program runs it in-process: a listing of
// commands asks the cloud which features the caller's organisation has.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "cli/cmd/tavrik/root.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using testkit::CliResult;
using namespace std::chrono_literals;

constexpr char kListMyFeaturesMethod[] = "/tavrik.v1.AdminService/ListMyFeatures";
constexpr char kListAppliancesMethod[] = "/tavrik.v1.AdminService/ListAppliances";

bool listed(const std::string& help, const std::string& command) {
  return help.find("\n  " + command + " ") != std::string::npos;
}

class FeatureGate : public ::testing::Test {
 protected:
  void SetUp() override { cli_.useCloud(cloud_, "key-123"); }

  CliResult run(const std::vector<std::string>& args) { return cli_.runWith(runWithEnv, args); }

  // Features on; none: the lookup is refused.
  void serveFeatures(const std::optional<std::vector<v1::Feature>>& enabled) {
    cloud_.onUnary<v1::ListMyFeaturesRequest, v1::ListMyFeaturesResponse>(
        kListMyFeaturesMethod, [enabled](const auto&, auto* resp, const auto&) {
          if (!enabled) {
            return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "features are off-limits");
          }
          for (auto f : *enabled) resp->add_enabled(f);
          return grpc::Status::OK;
        });
  }
  size_t lookups() const { return cloud_.callsTo(kListMyFeaturesMethod).size(); }

  testkit::FakeCloud cloud_;
  testkit::CliEnv cli_;
};

TEST_F(FeatureGate, RevealsTheShellOnlyWhenItsFeatureIsOn) {
  const std::string debugLine =
      "tavrik: debug: feature lookup failed, gated commands stay hidden: ListMyFeatures: rpc "
      "error: code = PermissionDenied desc = features are off-limits\n";
  struct Case {
    std::string name;
    std::optional<std::vector<v1::Feature>> enabled;  // none: the lookup fails
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool listed;
    std::string err;
    bool looked;
  } cases[] = {
      {"on",
       std::vector{v1::FEATURE_RUN_DATA, v1::FEATURE_CONTAINER_SHELL},
       {"--help"},
       {},
       true,
       "",
       true},
      {"on, empty line", std::vector{v1::FEATURE_CONTAINER_SHELL}, {}, {}, true, "", true},
      {"off", std::vector{v1::FEATURE_RUN_DATA}, {"help"}, {}, false, "", true},
      {"failing", std::nullopt, {"--help"}, {}, false, "", true},
      {"failing, debug off",
       std::nullopt,
       {"--help"},
       {{"TAVRIK_DEBUG", "FALSE"}},
       false,
       "",
       true},
      {"failing, TAVRIK_DEBUG",
       std::nullopt,
       {"--help"},
       {{"TAVRIK_DEBUG", "1"}},
       false,
       debugLine,
       true},
      {"failing, --debug word", std::nullopt, {"--help", "--debug"}, {}, false, debugLine, true},
      {"inside a run",
       std::vector{v1::FEATURE_CONTAINER_SHELL},
       {"--help"},
       {{"TAVRIK_ENDPOINT", "127.0.0.1:9"}},
       false,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveFeatures(c.enabled);
    testkit::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    const size_t before = lookups();

    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(listed(r.out, "station")) << r.out;
    EXPECT_EQ(listed(r.out, "shell"), c.listed) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(lookups() - before, c.looked ? 1u : 0u);
  }
}

TEST_F(FeatureGate, CompletionAsksToo) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    serveFeatures(on ? std::vector{v1::FEATURE_CONTAINER_SHELL} : std::vector<v1::Feature>{});
    auto r = run({"__complete", "sh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("shell\t") != std::string::npos, on) << r.out;
  }
}

TEST_F(FeatureGate, OrdinaryCommandsNeverAsk) {
  serveFeatures(std::vector{v1::FEATURE_CONTAINER_SHELL});
  cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
      kListAppliancesMethod, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  auto r = run({"station", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cloud_.callsTo(kListAppliancesMethod).size(), 1u);
  EXPECT_EQ(lookups(), 0u);
}

// The lookup's limit is a 3 s deadline on the call itself, not the run's
// clock: the cloud is told it, and a lookup that runs out of it leaves the
// gated commands hidden. gRPC itself ends a call at its deadline with the
// answer the fake gives at once.
TEST_F(FeatureGate, SendsTheLookupWithAThreeSecondDeadline) {
  cloud_.onUnary<v1::ListMyFeaturesRequest, v1::ListMyFeaturesResponse>(
      kListMyFeaturesMethod, [](const auto&, auto*, const auto&) {
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
      });
  cli_.vars().set("TAVRIK_DEBUG", "1");
  const auto before = std::chrono::system_clock::now();
  auto r = run({"--help"});
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(listed(r.out, "shell")) << r.out;
  EXPECT_EQ(r.err,
            "tavrik: debug: feature lookup failed, gated commands stay hidden: ListMyFeatures: "
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded\n");
  const auto calls = cloud_.callsTo(kListMyFeaturesMethod);
  ASSERT_EQ(calls.size(), 1u);
  // Set between before and after; a few milliseconds for gRPC's rounding.
  auto millis = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_GE(millis(calls[0].info.deadline - before), 2990);
  EXPECT_LE(millis(calls[0].info.deadline - after), 3010);
}

// A cloud that holds the lookup: help comes when the lookup's time is up,
// without the gated commands. The hold ends when the call is cancelled, so
// no handler outlives the case.
TEST_F(FeatureGate, GivesUpOnACloudThatHoldsTheLookup) {
  const std::chrono::seconds hold = 60s;
  cloud_.on(kListMyFeaturesMethod, [hold](testkit::RawStream& s) {
    std::string request;
    if (!s.read(&request) || !s.sleepFor(hold)) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "the lookup was given up");
    }
    v1::ListMyFeaturesResponse resp;
    resp.add_enabled(v1::FEATURE_CONTAINER_SHELL);
    s.write(resp.SerializeAsString());
    return grpc::Status::OK;
  });
  cli_.vars().set("TAVRIK_DEBUG", "1");
  const auto before = std::chrono::steady_clock::now();
  auto r = cli_.runWith(
      [](const std::vector<std::string>& args, Env& env) {
        env.featureLookupTimeout = 200ms;
        return runWithEnv(args, env);
      },
      {"--help"});
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(listed(r.out, "station")) << r.out;
  EXPECT_FALSE(listed(r.out, "shell")) << r.out;
  EXPECT_EQ(r.err,
            "tavrik: debug: feature lookup failed, gated commands stay hidden: ListMyFeatures: "
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded\n");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, hold / 2) << "help waited for the cloud's answer";
}

}  // namespace
}  // namespace tavrik
