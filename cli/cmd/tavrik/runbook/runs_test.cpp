// runbook runs in-process against the fake cloud: the request each command
// line makes, and the runs as a table and as JSON.
#include "cli/cmd/tavrik/runbook/runs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/admin_runs.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/scoped_cwd.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace fs = std::filesystem;
namespace v1 = tavrik::v1;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Full gRPC method paths; the fake cloud routes its handlers on them and callsTo filters by them.
constexpr char kListRuns[] = "/tavrik.v1.AdminService/ListRunbookRuns";
constexpr char kListRunbooks[] = "/tavrik.v1.AdminService/ListRunbooks";

// Status and kind are plain ints so a test can pass 0, which no named status or kind uses.
v1::RunbookRun runOf(const std::string& id, int status, int kind, int exitCode = 0,
                     const std::string& reason = "") {
  v1::RunbookRun r;
  r.set_run_id(id);
  r.set_runbook_id("rb-1");
  r.set_runbook_name("Flash firmware");
  r.set_station_id("st-1");
  r.set_station_name("bench-1");
  r.set_status(static_cast<v1::RunbookRunStatus>(status));
  r.set_kind(static_cast<v1::RunKind>(kind));
  r.set_exit_code(exitCode);
  r.set_status_reason(reason);
  return r;
}

class RunsTest : public testkit::TimeZoneTest {
 protected:
  // The ListRunbookRuns handler reads answer_ and refusal_ at call time, so a test can change them
  // between runs. ListRunbooks always offers one runbook, rb-1 with source acme/fw and slug flash:
  // acme/fw/flash resolves to it and acme/fw/nope does not.
  void SetUp() override {
    // Pins the time zone so any formatted time reads the same on every machine.
    zone("UTC");
    cli_.useCloud(cloud_);
    cloud_.onUnary<v1::ListRunbookRunsRequest, v1::ListRunbookRunsResponse>(
        kListRuns, [this](const auto&, auto* resp, const auto&) {
          *resp = answer_;
          return refusal_;
        });
    cloud_.onUnary<v1::ListRunbooksRequest, v1::ListRunbooksResponse>(
        kListRunbooks, [](const auto&, auto* resp, const auto&) {
          auto* rb = resp->add_runbooks();
          rb->set_runbook_id("rb-1");
          rb->set_source("acme/fw");
          rb->set_slug("flash");
          return grpc::Status::OK;
        });
  }

  testkit::CliResult run(const Args& args) {
    // Outside any repository: no source settles a short slug.
    testkit::ScopedCwd in(dir_.path());
    // The verb's words are prepended, so args holds only what follows "runbook runs".
    Args words = {"runbook", "runs"};
    words.insert(words.end(), args.begin(), args.end());
    return cli_.run(testkit::addGroup<newRunbookCommand>, words);
  }

  // Only the calls from index from on, so a case sees just the calls it made.
  Calls callsSince(size_t from) const {
    return testkit::callTexts(cloud_.calls(), from);
  }

  testkit::FakeCloud cloud_;
  testkit::CliEnv cli_;
  testing_support::TempDir dir_;
  v1::ListRunbookRunsResponse answer_;
  // A default Status is OK, so calls succeed until a test sets a refusal.
  grpc::Status refusal_;
};

// The fake clock stands at 2026-01-01T00:00:00Z.
TEST_F(RunsTest, FiltersMakeTheRequest) {
  const std::string statusWords =
      "pending, copying, running, cancelled, pass, fail, error, aborted or skipped";
  const std::string kindWords = "production, pre-production or development";
  // Each case gives its flags, the calls expected in order and the expected error text, empty for
  // success. For --since, 0s gives the fake clock's own now, 24h gives 86400 seconds less, and the
  // +02:00 offset gives 7200 seconds less than the same wall time in UTC, with the .5 kept as
  // 500000000 nanos. A --runbook with @v2 or an unknown reference fails after the ListRunbooks
  // lookup, while a bad status, kind, duration or format fails with no call at all.
  struct Case {
    std::string name;
    Args args;
    Calls calls;
    std::string err;
  } cases[] = {
      {"no filter", {}, {"ListRunbookRuns"}},
      {"a status in capitals",
       {"--status", "PASS"},
       {"ListRunbookRuns status: RUNBOOK_RUN_STATUS_PASS"}},
      {"a status in lower case",
       {"--status", "pass"},
       {"ListRunbookRuns status: RUNBOOK_RUN_STATUS_PASS"}},
      {"kinds split and repeated",
       {"--kind", "production,development", "--kind", "pre-production"},
       {"ListRunbookRuns kinds: RUN_KIND_PRODUCTION kinds: RUN_KIND_DEVELOPMENT kinds: "
        "RUN_KIND_PRE_PRODUCTION"}},
      {"a Station id as typed",
       {"--station", "bench-1"},
       {"ListRunbookRuns station_id: \"bench-1\""}},
      {"a version",
       {"--runbook-version", "feat/a"},
       {"ListRunbookRuns runbook_version: \"feat/a\""}},
      {"since no time at all",
       {"--since", "0s"},
       {"ListRunbookRuns started_after { seconds: 1767225600 }"}},
      {"since a day",
       {"--since", "24h"},
       {"ListRunbookRuns started_after { seconds: 1767139200 }"}},
      {"since a time",
       {"--since", "2026-11-01T00:00:00Z"},
       {"ListRunbookRuns started_after { seconds: 1793491200 }"}},
      {"since a time with a fraction and an offset",
       {"--since", "2026-11-01T00:00:00.5+02:00"},
       {"ListRunbookRuns started_after { seconds: 1793484000 nanos: 500000000 }"}},
      {"a runbook by reference",
       {"--runbook", "acme/fw/flash"},
       {"ListRunbooks", "ListRunbookRuns runbook_id: \"rb-1\""}},
      {"a runbook by UUID, even one nobody has",
       {"--runbook", "3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5b"},
       {"ListRunbookRuns runbook_id: \"3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5b\""}},
      {"a runbook with a version",
       {"--runbook", "flash@v2"},
       {"ListRunbooks"},
       "tavrik: this command takes a runbook without @v2: it works on every version\n"},
      {"an unknown runbook",
       {"--runbook", "acme/fw/nope"},
       {"ListRunbooks"},
       "tavrik: no runbook named \"acme/fw/nope\"\n"},
      {"an unknown status",
       {"--status", "done"},
       {},
       "tavrik: --status must be " + statusWords + ", not \"done\"\n"},
      {"an unknown kind",
       {"--kind", "production,nightly"},
       {},
       "tavrik: --kind must be " + kindWords + ", not \"nightly\"\n"},
      {"a negative duration",
       {"--since", "-1h"},
       {},
       "tavrik: --since must be a positive duration, not \"-1h\"\n"},
      {"days are no unit",
       {"--since", "7d"},
       {},
       "tavrik: --since takes a duration such as 24h or a time such as 2026-11-01T00:00:00Z, "
       "not \"7d\"\n"},
      {"an unknown format",
       {"--format", "yaml"},
       {},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {"arguments are ignored", {"whatever"}, {"ListRunbookRuns"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the run so callsSince holds only this case's calls.
    const size_t before = cloud_.calls().size();
    auto r = run(c.args);
    EXPECT_EQ(r.err, c.err);
    // Every failure exits with 1.
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(callsSince(before), c.calls);
  }
  auto calls = cloud_.callsTo(kListRuns);
  ASSERT_FALSE(calls.empty());
  // The first ListRunbookRuns call carries the bearer key and no x-appliance-id header.
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer test-key");
  EXPECT_FALSE(calls[0].info.hasMeta("x-appliance-id"));
}

TEST_F(RunsTest, TheRunsAsATable) {
  // marginal makes the status read "pass (marginal)", and the uploaded FIRMWARE input fills the
  // FILES cell.
  auto passed = runOf("r-1", v1::RUNBOOK_RUN_STATUS_PASS, v1::RUN_KIND_PRODUCTION);
  passed.set_runbook_version("main");
  passed.set_unit_display_name("DUT-7");
  passed.set_marginal(true);
  auto* fw = passed.add_file_inputs();
  fw->set_key("FIRMWARE");
  fw->mutable_source()->set_origin(v1::RUNBOOK_FILE_ORIGIN_UPLOAD);
  auto cancelled = runOf("r-2", v1::RUNBOOK_RUN_STATUS_CANCELLED, v1::RUN_KIND_DEVELOPMENT);
  // Exit code 3 and a reason holding an escape sequence: the table shows the escape as text, while
  // the JSON below keeps it exactly.
  auto failed = runOf("r-3", v1::RUNBOOK_RUN_STATUS_FAIL, v1::RUN_KIND_PRE_PRODUCTION, 3,
                      "timed out\x1b[31m");
  // 0 for both status and kind: the table shows - and unknown, and the cleared station name stays
  // blank rather than -.
  auto odd = runOf("r-4", 0, 0);
  odd.set_station_name("");
  *answer_.add_runs() = passed;
  *answer_.add_runs() = cancelled;
  *answer_.add_runs() = failed;
  *answer_.add_runs() = odd;

  auto r = run({});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testkit::trimLines(r.out),
            " RUN  RUNBOOK         VERSION  KIND            STATION  UNIT   STATUS           "
            "DETAIL             FILES\n" +
                testkit::tableRule(138) +
                " r-1  Flash firmware  main     production      bench-1  DUT-7  pass (marginal)  "
                "exit 0             FIRMWARE uploaded, not from the source\n"
                " r-2  Flash firmware  -        development     bench-1  -      cancelled          "
                "                 -\n"
                " r-3  Flash firmware  -        pre-production  bench-1  -      fail             "
                "timed out\\x1b[31m  -\n"
                " r-4  Flash firmware  -        -                        -      unknown            "
                "                 -\n");
  EXPECT_EQ(r.status, 0);
  // runsTable has no final newline; runRunbookRuns adds it.
  EXPECT_EQ(r.out.back(), '\n');

  // With no runs the text output is a sentence, while JSON still prints an empty list.
  answer_.clear_runs();
  r = run({});
  EXPECT_EQ(r.out, "No runbook runs.\n");
  r = run({"--format", "json"});
  EXPECT_EQ(r.out, "[]\n");

  *answer_.add_runs() = failed;
  r = run({"--format", "json"});
  EXPECT_EQ(r.err, "");
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["runId"], "r-3");
  // The station name is written under the JSON name applianceName.
  EXPECT_EQ(doc[0]["applianceName"], "bench-1");
  EXPECT_EQ(doc[0]["statusReason"], "timed out\x1b[31m");  // JSON carries it exactly
  EXPECT_EQ(doc[0]["exitCode"], 3);
  EXPECT_EQ(doc[0]["unitDisplayName"], "");  // defaults are written

  // A refusal leaves stdout empty; the error gains a hint to ask an Admin, and the exit status is
  // 1.
  refusal_ =
      grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "this needs the runbooks.read permission");
  r = run({});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavrik: this needs the runbooks.read permission — ask an Admin of your organization "
            "for it\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace tavrik
