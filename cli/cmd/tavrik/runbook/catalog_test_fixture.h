// The runbook catalogue verbs in-process against the fake cloud: the
// organisation's runbooks and their versions as the cloud lists them, the
// answers of the deleting and merging calls, and tables of runs checked for
// the calls sent, standard output and error, and the exit status.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/admin_runs.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/time_zone_test.h"

namespace tavrik::catalogtest {

namespace v1 = tavrik::v1;

// 2026-01-02 03:04:05 UTC.
inline constexpr int64_t kPushedAt = 1767323045;

inline v1::Runbook pushed(const std::string& id, const std::string& source, const std::string& slug,
                          const std::string& production = "") {
  v1::Runbook rb;
  rb.set_runbook_id(id);
  rb.set_source(source);
  rb.set_slug(slug);
  rb.set_name(slug);
  rb.set_production_version(production);
  return rb;
}

inline v1::Runbook legacy(const std::string& id, const std::string& name, const std::string& slug) {
  v1::Runbook rb;
  rb.set_runbook_id(id);
  rb.set_source("legacy");
  rb.set_slug(slug);
  rb.set_name(name);
  return rb;
}

inline v1::RunbookVersion version(const std::string& name, bool production = false) {
  v1::RunbookVersion v;
  v.set_version(name);
  v.set_production(production);
  return v;
}

inline v1::RemovedRunbookVersion removed(const std::string& slug, bool wasProduction,
                                         bool archived) {
  v1::RemovedRunbookVersion r;
  r.set_runbook_id("id-" + slug);
  r.set_slug(slug);
  r.set_was_production(wasProduction);
  r.set_archived(archived);
  return r;
}

// A table as the renderer lays it out: the heading, a rule as wide, the
// rows, each line ending with a line break.
inline std::string table(const std::string& heading, const std::vector<std::string>& rows) {
  std::string out = heading + "\n" + testkit::tableRule(textfmt::displayWidth(heading));
  for (const auto& row : rows) out += row + "\n";
  return out;
}

// Runs in a directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// What the fake cloud answers; each case starts from a fresh one.
struct Catalog {
  std::vector<v1::Runbook> runbooks;                                // ListRunbooks, one page
  std::map<std::string, v1::Runbook> records;                       // GetRunbook by id
  std::map<std::string, v1::ListRunbookVersionsResponse> versions;  // by runbook id
  int32_t versionsRemoved = 0;                                      // DeleteRunbook
  v1::DeleteRunbookVersionResponse versionRemoved;
  v1::DeleteRunbookVersionsBySourceResponse dryRemoval, removal;
  int32_t dryMerge = 0, merge = 0;  // runs_moved of the dry run and the merge
  // Calls (short names: "ListRunbooks") that fail with the status.
  std::map<std::string, grpc::Status> refuse;
};

struct Case {
  std::string name;
  std::function<void(Catalog&)> setup;
  std::vector<std::string> args;
  std::vector<std::string> calls;  // testkit::callText of each call
  std::string out;
  std::string err;
  int status = 0;
  // The terminal's answer; without one standard input is not a terminal.
  std::optional<std::string> answer;
};

class CatalogRuns : public testkit::TimeZoneTest {
 protected:
  void SetUp() override {
    zone("UTC");
    cli_.useCloud(cloud_);
    serve();
  }

  // The runs are made in a directory outside any Git repository, unless the
  // case names another.
  void expectRuns(const std::vector<Case>& cases, const std::string& cwd = "") {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ": " + textfmt::join(c.args, " "));
      reset(c.setup);
      cli_.stdinIsTerminal = c.answer.has_value();
      cli_.input = c.answer.value_or("");
      const size_t from = cloud_.calls().size();
      testkit::CliResult r = run(c.args, cwd);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.status);
      std::vector<std::string> calls;
      const auto all = cloud_.calls();
      for (size_t i = from; i < all.size(); ++i) calls.push_back(testkit::callText(all[i]));
      EXPECT_EQ(calls, c.calls);
    }
  }

  // The catalogue of base_, changed by setup.
  void reset(const std::function<void(Catalog&)>& setup = nullptr) {
    std::lock_guard<std::mutex> l(mu_);
    catalog_ = base_;
    if (setup) setup(catalog_);
  }

  // One run against the catalogue as it stands, in cwd (by default a
  // directory outside any Git repository).
  testkit::CliResult run(const std::vector<std::string>& args, const std::string& cwd = "") {
    ScopedCwd in(cwd.empty() ? outside_.path() : cwd);
    return cli_.run([](cmdline::Command& root) { root.add(newRunbookCommand()); }, args);
  }

  // What every case starts from.
  Catalog base_;
  testkit::FakeCloud cloud_;
  testkit::CliEnv cli_;

 private:
  template <class Req, class Resp>
  void on(const std::string& call, std::function<void(const Req&, Resp*, const Catalog&)> fill) {
    cloud_.onUnary<Req, Resp>("/tavrik.v1.AdminService/" + call,
                              [this, call, fill](const Req& req, Resp* resp, const auto&) {
                                std::lock_guard<std::mutex> l(mu_);
                                if (auto it = catalog_.refuse.find(call);
                                    it != catalog_.refuse.end()) {
                                  return it->second;
                                }
                                fill(req, resp, catalog_);
                                return grpc::Status::OK;
                              });
  }

  void serve() {
    on<v1::ListRunbooksRequest, v1::ListRunbooksResponse>(
        "ListRunbooks", [](const auto&, auto* resp, const Catalog& c) {
          for (const auto& rb : c.runbooks) *resp->add_runbooks() = rb;
        });
    on<v1::GetRunbookRequest, v1::GetRunbookResponse>(
        "GetRunbook", [](const auto& req, auto* resp, const Catalog& c) {
          if (auto it = c.records.find(req.runbook_id()); it != c.records.end()) {
            *resp->mutable_runbook() = it->second;
          }
        });
    on<v1::ListRunbookVersionsRequest, v1::ListRunbookVersionsResponse>(
        "ListRunbookVersions", [](const auto& req, auto* resp, const Catalog& c) {
          if (auto it = c.versions.find(req.runbook_id()); it != c.versions.end()) {
            *resp = it->second;
          }
        });
    on<v1::DeleteRunbookRequest, v1::DeleteRunbookResponse>(
        "DeleteRunbook", [](const auto&, auto* resp, const Catalog& c) {
          resp->set_versions_removed(c.versionsRemoved);
        });
    on<v1::DeleteRunbookVersionRequest, v1::DeleteRunbookVersionResponse>(
        "DeleteRunbookVersion",
        [](const auto&, auto* resp, const Catalog& c) { *resp = c.versionRemoved; });
    on<v1::DeleteRunbookVersionsBySourceRequest, v1::DeleteRunbookVersionsBySourceResponse>(
        "DeleteRunbookVersionsBySource", [](const auto& req, auto* resp, const Catalog& c) {
          *resp = req.dry_run() ? c.dryRemoval : c.removal;
        });
    on<v1::MergeRunbookRequest, v1::MergeRunbookResponse>(
        "MergeRunbook", [](const auto& req, auto* resp, const Catalog& c) {
          resp->set_runs_moved(req.dry_run() ? c.dryMerge : c.merge);
        });
  }

  std::mutex mu_;
  Catalog catalog_;
  testing_support::TempDir outside_;
};

}  // namespace tavrik::catalogtest
