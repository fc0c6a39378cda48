#include "testing/station_bench.h"

#include <gtest/gtest.h>

#include "cli/internal/cliauth/store.h"
#include "testing/call_text.h"

namespace testkit {

StationBench::StationBench() {
  relayStation(cloud, station, kStationID);
  fresh();
}

StationBench::~StationBench() = default;

CliEnv& StationBench::fresh() {
  cli_.reset();
  cli_.emplace();
  cli_->useCloud(cloud);
  cliauth::Account a;
  a.Name = kAccount;
  a.Server = cloud.address();
  a.Role = "org_user";
  EXPECT_FALSE(cliauth::UpsertAccount(a));
  EXPECT_FALSE(cliauth::SetActiveAccount(kAccount));
  EXPECT_FALSE(cliauth::SetActiveStation(kAccount, kStationID, kStationName));
  return *cli_;
}

void StationBench::direct() {
  cli_->vars().set("TAVRIK_ENDPOINT", station.address());
  cli_->vars().unset("TAVRIK_API_KEY");
  cli_->vars().unset("TAVRIK_SERVER");
}

std::string StationBench::nameCacheFile(const std::string& group) const {
  return cli_->configDir() + "/accounts/" + kAccount + "/names/" + kStationID + "-" + group +
         ".json";
}

BenchRun StationBench::run(const AddGroups& groups, const std::vector<std::string>& args) {
  const size_t from = station.calls().size();
  BenchRun r;
  static_cast<CliResult&>(r) = cli_->run(groups, args);
  const auto calls = station.calls();
  for (size_t i = from; i < calls.size(); ++i) r.calls.push_back(callText(calls[i]));
  return r;
}

}  // namespace testkit
