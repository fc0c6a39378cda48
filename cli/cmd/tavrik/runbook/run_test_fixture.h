// What the run and source tests share: the fake cloud with the Stations,
// runbooks, source files and runs they script, its file store, and the
// verbs run in-process from a working directory of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fake_filestore.h"
#include "testing/fake_logs.h"
#include "testing/fakecloud.h"
#include "testing/process.h"

namespace tavrik {

namespace runtest {

namespace v1 = tavrik::v1;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

inline constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";
inline constexpr char kListRunbooks[] = "/tavrik.v1.AdminService/ListRunbooks";
inline constexpr char kListSourceFiles[] = "/tavrik.v1.AdminService/ListRunbookSourceFiles";
inline constexpr char kCheckInputs[] = "/tavrik.v1.AdminService/CheckRunbookRunInputs";
inline constexpr char kStartRun[] = "/tavrik.v1.AdminService/StartRunbookRun";
inline constexpr char kGetRun[] = "/tavrik.v1.AdminService/GetRunbookRun";

// Runs in a directory for the scope.
class ScopedCwd {
 public:
  // The full gRPC method paths that the fake cloud's handlers are registered under and that
  // callsTo() and callsBut() match against exactly.
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Builds a bare input for runbook tables; it is optional unless required is passed as true.
inline v1::RunbookInput input(const std::string& key, v1::RunbookInputType type,
                              bool required = false) {
  v1::RunbookInput in;
  in.set_key(key);
  in.set_type(type);
  in.set_required(required);
  return in;
}

// A file input whose files come from a repository's releases or workflow runs.
inline v1::RunbookInput sourcedInput(const std::string& key, bool releases) {
  // Sourced inputs are always required FILE inputs. releases picks the release asset pattern,
  // otherwise the workflow, so a single input carries only one of the two.
  auto in = input(key, v1::RUNBOOK_INPUT_TYPE_FILE, true);
  in.mutable_source()->set_repository_url("https://github.com/acme/flash-os");
  if (releases) {
    in.mutable_source()->mutable_release()->set_asset_pattern("^os-.*\\.img$");
  } else {
    in.mutable_source()->mutable_actions()->set_workflow("build.yml");
  }
  return in;
}

// The calls as test tables write them, the Station lookups left out.
inline Calls callsBut(const std::vector<testkit::RecordedCall>& calls, const std::string& skip) {
  // Keeps the order of the calls and drops each call whose method equals skip exactly, e.g.
  // callsBut(cloud_.calls(), kListAppliances) to leave out the Station lookups.
  Calls out;
  for (const auto& c : calls) {
    if (c.info.method != skip) out.push_back(testkit::callText(c));
  }
  return out;
}

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's one Station, st-1 named bench-1, exists before any handler can answer, so
    // every test sees at least one Station. Each handler takes mu_ because calls can arrive while
    // the test's helpers change the scripted state.
    cli_.useCloud(cloud_);
    // Pointing TMPDIR at tmp_ makes bundle files land where leftovers() looks for them.
    cli_.vars().set("TMPDIR", tmp_.path());
    // The host's Git ref variables are cleared so the CLI never sees them unless a test sets them.
    cli_.vars().unset("GITHUB_REF_TYPE");
    cli_.vars().unset("GITHUB_REF_NAME");
    addStation("st-1", "bench-1");
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        kListAppliances, [this](const auto&, auto* resp, const auto&) {
          std::lock_guard<std::mutex> l(mu_);
          for (const auto& s : stations_) *resp->add_controllers() = s;
          return grpc::Status::OK;
        });
    cloud_.onUnary<v1::ListRunbooksRequest, v1::ListRunbooksResponse>(
        kListRunbooks, [this](const auto&, auto* resp, const auto&) {
          std::lock_guard<std::mutex> l(mu_);
          for (const auto& rb : runbooks_) *resp->add_runbooks() = rb;
          return grpc::Status::OK;
        });
    cloud_.onUnary<v1::ListRunbookSourceFilesRequest, v1::ListRunbookSourceFilesResponse>(
        kListSourceFiles, [this](const auto& req, auto* resp, const auto&) {
          std::lock_guard<std::mutex> l(mu_);
          // Without onSourcePages(), every page request fails with INTERNAL.
          if (!sourcePages_) return grpc::Status(grpc::StatusCode::INTERNAL, "no pages scripted");
          return sourcePages_(req, resp);
        });
    cloud_.onUnary<v1::CheckRunbookRunInputsRequest, v1::CheckRunbookRunInputsResponse>(
        kCheckInputs, [this](const auto&, auto* resp, const auto&) {
          // checkAnswer_ is copied into the reply even when checkStatus_ is an error.
          std::lock_guard<std::mutex> l(mu_);
          *resp = checkAnswer_;
          return checkStatus_;
        });
    cloud_.onUnary<v1::StartRunbookRunRequest, v1::StartRunbookRunResponse>(
        kStartRun, [this](const auto&, auto* resp, const auto&) {
          std::lock_guard<std::mutex> l(mu_);
          *resp->mutable_run() = started_;
          // startStatus_ is default-constructed, which in gRPC means OK.
          return startStatus_;
        });
    cloud_.onUnary<v1::GetRunbookRunRequest, v1::GetRunbookRunResponse>(
        kGetRun, [this](const auto&, auto* resp, const auto&) {
          std::lock_guard<std::mutex> l(mu_);
          if (polls_.empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no run");
          // The pair is copied before any pop, so popping cannot leave run or status dangling.
          const auto [run, status] = polls_.front();
          // The last scripted answer is never popped. With poll(A) and poll(B), the calls answer
          // A, then B, then B again.
          if (polls_.size() > 1) polls_.pop_front();
          *resp->mutable_run() = run;
          return status;
        });
    // These defaults are read when StartRunbookRun is called, so setting them after the handlers
    // are registered is enough.
    started_.set_run_id("r-1");
    started_.set_status(v1::RUNBOOK_RUN_STATUS_PENDING);
    started_.set_station_id("st-1");
  }

  void addStation(const std::string& id, const std::string& name) {
    v1::Controller c;
    c.set_controller_id(id);
    c.set_name(name);
    std::lock_guard<std::mutex> l(mu_);
    stations_.push_back(c);
  }
  v1::Runbook& addRunbook(const std::string& id, const std::string& source,
                          const std::string& slug) {
    v1::Runbook rb;
    rb.set_runbook_id(id);
    rb.set_source(source);
    rb.set_slug(slug);
    // The display name is the slug until a test changes it through the returned reference.
    rb.set_name(slug);
    std::lock_guard<std::mutex> l(mu_);
    runbooks_.push_back(rb);
    // The reference points into runbooks_ and stays valid only until the next addRunbook() grows
    // the vector.
    return runbooks_.back();
  }
  // The pages of ListRunbookSourceFiles, by request.
  void onSourcePages(std::function<grpc::Status(const v1::ListRunbookSourceFilesRequest&,
                                                v1::ListRunbookSourceFilesResponse*)>
                         pages) {
    std::lock_guard<std::mutex> l(mu_);
    // The function runs under mu_, so it must not call back into the fixture's locking helpers.
    sourcePages_ = std::move(pages);
  }
  // What GetRunbookRun answers, one after another; the last one stays.
  void poll(const v1::RunbookRun& run, grpc::Status status = grpc::Status::OK) {
    std::lock_guard<std::mutex> l(mu_);
    polls_.emplace_back(run, status);
  }

  testkit::CliResult run(const Args& args, const std::string& cwd = "") {
    // An empty cwd means work_, a directory outside any Git checkout. The previous directory comes
    // back when run() returns.
    runtest::ScopedCwd in(cwd.empty() ? work_.path() : cwd);
    return cli_.run(testkit::addGroup<newRunbookCommand>, args);
  }
  std::vector<testkit::RecordedCall> callsTo(const std::string& method) const {
    return cloud_.callsTo(method);
  }
  // Bundle files left in the temporary directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      // rfind with position 0 only matches at the start, so this is a prefix test on the file
      // name.
      if (e.path().filename().string().rfind("tavrik-bundle-", 0) == 0) {
        out.push_back(e.path().filename());
      }
    }
    return out;
  }

  testkit::FakeCloud cloud_;
  // store_ and logs_ are declared after cloud_ so that cloud_ is already built when they attach to
  // it.
  testkit::FakeFileStore store_{cloud_};
  testkit::FakeLogs logs_{cloud_};
  testkit::CliEnv cli_;
  testing_support::TempDir tmp_;
  testing_support::TempDir work_;  // the working directory, outside Git
  // Guards the scripted state below that the handlers read.
  std::mutex mu_;
  std::vector<v1::Controller> stations_;
  std::vector<v1::Runbook> runbooks_;
  std::function<grpc::Status(const v1::ListRunbookSourceFilesRequest&,
                             v1::ListRunbookSourceFilesResponse*)>
      sourcePages_;
  // The room check: a cloud without it by default.
  grpc::Status checkStatus_{grpc::StatusCode::UNIMPLEMENTED, "unknown method"};
  v1::CheckRunbookRunInputsResponse checkAnswer_;
  v1::RunbookRun started_;
  grpc::Status startStatus_;
  // Each entry pairs the run GetRunbookRun returns with its status. While it is empty,
  // GetRunbookRun answers NOT_FOUND.
  std::deque<std::pair<v1::RunbookRun, grpc::Status>> polls_;
};

}  // namespace runtest
}  // namespace tavrik
