/*
 * Wires the cloud to relay calls for kStationID to the fake Station, then gives each run
 * environment an active account with that Station selected. run records only the Station calls one
 * CLI run makes and renames their session handles, so expected call lists do not depend on real
 * handle values.
 */
#include "testing/station_bench.h"

#include <gtest/gtest.h>

#include <map>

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
  // Each cliauth call returns an error that is falsy on success; a failure marks the test failed
  // without stopping it.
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

// For group "gpio" this is configDir + "/accounts/acct/names/st-1-gpio.json".
std::string StationBench::nameCacheFile(const std::string& group) const {
  return cli_->configDir() + "/accounts/" + kAccount + "/names/" + kStationID + "-" + group +
         ".json";
}

BenchRun StationBench::run(const AddGroups& groups, const std::vector<std::string>& args) {
  // Calls recorded before this run are skipped by starting at their count.
  const size_t from = station.calls().size();
  BenchRun r;
  static_cast<CliResult&>(r) = cli_->run(groups, args);
  // Handles are numbered from h1 within the run, in the order they appear.
  std::map<std::string, std::string> renamed;
  const auto calls = station.calls();
  for (size_t i = from; i < calls.size(); ++i) {
    std::string text = callText(calls[i]);
    const std::string mark = "id: \"";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      // Only a match at the text's start or after ' ' or '{' counts, so a field such as ssid is
      // left alone.
      if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '{') continue;  // "ssid: ..."
      const size_t id = at + mark.size();
      const size_t close = text.find('"', id);
      if (close == std::string::npos) break;
      const std::string handle = text.substr(id, close - id);
      // emplace keeps an existing mapping, so ids "x9", "y2", "x9" become h1, h2, h1.
      auto it = renamed.emplace(handle, "h" + std::to_string(renamed.size() + 1)).first;
      text.replace(id, close - id, it->second);
    }
    r.calls.push_back(std::move(text));
  }
  return r;
}

}  // namespace testkit
