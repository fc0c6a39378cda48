// Verbs run in-process against the fake cloud with a fake Station behind
// it: an account with lab-3 (id st-1) selected, an API key, and every call
// as the cloud saw it, Station calls relayed to the Station included.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/cliauth/store.h"
#include "cli/internal/cmdline/cmdline.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/time_zone_test.h"

namespace tavrik::periphtest {

using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

inline constexpr char kStationID[] = "st-1";
inline constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";

class StationFixture : public testkit::TimeZoneTest {
 protected:
  void SetUp() override {
    zone("UTC");
    testkit::relayStation(cloud_, station_, kStationID);
    cloud_.onUnary<tavrik::v1::ListAppliancesRequest, tavrik::v1::ListAppliancesResponse>(
        kListAppliances, [](const auto&, auto* resp, const auto&) {
          for (const auto& [id, name] : {std::pair{"st-1", "lab-3"}, {"st-2", "lab-4"}}) {
            auto* c = resp->add_controllers();
            c->set_controller_id(id);
            c->set_name(name);
          }
          return grpc::Status::OK;
        });
    cli_.emplace();
    cli_->useCloud(cloud_);
    signIn();
    select(kStationID, "lab-3");
  }

  // The group under test, added to the root.
  virtual void addGroups(cmdline::Command& root) = 0;

  testkit::CliEnv& cli() { return *cli_; }
  testkit::CliResult run(const Args& args) {
    return cli_->run([this](cmdline::Command& root) { addGroups(root); }, args);
  }

  // An active account "acct" whose selection is the given Station.
  void signIn() {
    cliauth::Account a;
    a.Name = "acct";
    a.Server = cloud_.address();
    a.Role = "org_user";
    ASSERT_FALSE(cliauth::UpsertAccount(a));
    ASSERT_FALSE(cliauth::SetActiveAccount("acct"));
  }
  void select(const std::string& id, const std::string& name) {
    ASSERT_FALSE(cliauth::SetActiveStation("acct", id, name));
  }
  void unselect() { ASSERT_FALSE(cliauth::ClearActiveStation("acct")); }
  // Station calls go straight to the fake Station, as inside a run.
  void useEndpoint() { cli_->vars().set("TAVRIK_ENDPOINT", station_.address()); }

  // Runs args and checks what it printed, its status and the calls the
  // cloud saw (Station calls relayed through it included).
  testkit::CliResult expectRun(const Args& args, const Calls& calls, const std::string& out,
                               const std::string& err, int status) {
    const size_t from = cloud_.calls().size();
    auto r = run(args);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(callsSince(from), calls);
    EXPECT_TRUE(station_.openHandles().empty()) << "every session closed";
    return r;
  }
  template <class Case>
  testkit::CliResult expectRun(const Case& c) {
    return expectRun(c.args, c.calls, c.out, c.err, c.status);
  }

  Calls callsSince(size_t from) const {
    return testkit::callTexts(cloud_.calls(), from);
  }

  testkit::FakeStation station_;
  testkit::FakeCloud cloud_;
  std::optional<testkit::CliEnv> cli_;
};

}  // namespace tavrik::periphtest
