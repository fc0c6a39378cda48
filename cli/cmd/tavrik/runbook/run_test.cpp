// runbook run in-process against the fake cloud and file store: pushed and
// development runs, their inputs, the start request and the copy wait.
#include "cli/cmd/tavrik/runbook/run.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cmd/tavrik/runbook/run_test_fixture.h"
#include "common/pkg/textfmt/textfmt.h"
#include "testing/file_text.h"
#include "testing/git_repo.h"
#include "testing/quick_clock.h"
#include "testing/scoped_env.h"
#include "testing/sha256_hex.h"

namespace tavrik::runtest {
namespace {

using namespace std::chrono_literals;

using testing_support::sha256Hex;

using testkit::writeFile;

// Builds one copy record as the cloud reports it; the tests number files from 1, and done and
// total are in bytes.
v1::RunbookRunCopy copyOf(const std::string& file, uint32_t index, uint32_t count, uint64_t done,
                          uint64_t total, bool stalled = false) {
  v1::RunbookRunCopy c;
  c.set_filename(file);
  c.set_file_index(index);
  c.set_file_count(count);
  c.set_bytes_done(done);
  c.set_bytes_total(total);
  c.set_stalled(stalled);
  return c;
}

// The shared setup. Runbook rb-1, slug flash, declares a required file input fw, a required string
// serial and a sourced input OS. fw.bin (8 bytes), log.txt (3 bytes) and a directory named dir sit
// in the working directory.
class RunTest : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    auto& rb = addRunbook("rb-1", "acme/fw", "flash");
    *rb.add_inputs() = input("fw", v1::RUNBOOK_INPUT_TYPE_FILE, true);
    *rb.add_inputs() = input("serial", v1::RUNBOOK_INPUT_TYPE_STRING, true);
    *rb.add_inputs() = sourcedInput("OS", true);
    writeFile(work_.path() + "/fw.bin", "firmware");
    writeFile(work_.path() + "/log.txt", "log");
    ::mkdir((work_.path() + "/dir").c_str(), 0755);
  }

  // Runs "runbook run" with args, from cwd when one is given.
  testkit::CliResult start(const Args& args, const std::string& cwd = "") {
    Args words = {"runbook", "run"};
    words.insert(words.end(), args.begin(), args.end());
    return run(words, cwd);
  }
  Calls callsSince(size_t from) const {
    auto all = cloud_.calls();
    // The cloud calls from index from onward, without the station-listing calls, so whole
    // sequences can be compared.
    return callsBut({all.begin() + static_cast<long>(from), all.end()}, kListAppliances);
  }
  v1::StartRunbookRunRequest lastStart() const {
    auto calls = callsTo(kStartRun);
    // Records a failure and returns an empty request when no start was made.
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? v1::StartRunbookRunRequest()
                         : calls.back().request<v1::StartRunbookRunRequest>();
  }
  // The Station named on the store requests, one per request.
  std::vector<std::string> storeStations() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.httpRequests()) {
      // Only the runbook store routes count, matched by path prefix.
      if (r.path.rfind("/api/v1/runbook-", 0) != 0) continue;
      auto it = r.params.find("appliance_id");
      // A request without appliance_id shows as an empty string, so the station check in the test
      // fails on it.
      out.push_back(it == r.params.end() ? "" : it->second);
    }
    return out;
  }
};

TEST_F(RunTest, APushedRunWithItsInputs) {
  started_.set_session_id("s-1");
  started_.set_web_url("https://cloud.example/runs/r-1");

  // fw, a declared file, takes a plain path. "note=@@x" keeps a literal "@x", "extra=@log.txt"
  // uploads an undeclared file, and "empty=" sends an empty string.
  auto r = start({"flash", "--station", "bench-1", "-p", "serial=SN-1", "-p", "fw=fw.bin", "-p",
                  "note=@@x", "-p", "extra=@log.txt", "-p", "empty="});
  // The station is given as bench-1 and shown as st-1, the id it resolves to.
  EXPECT_EQ(r.out,
            "Started run r-1 of \"flash\" on st-1 (status: pending)\n"
            "  session: s-1\n"
            "  follow:  tavrik runbook logs r-1 -f\n"
            "  link:    https://cloud.example/runs/r-1\n");
  // Files in key order: read, then stored.
  EXPECT_EQ(r.err,
            "  log.txt: reading 100% (3 B of 3 B)\n"
            "  fw.bin: reading 100% (8 B of 8 B)\n"
            "  log.txt: sending 100% (3 B of 3 B)\n"
            "  fw.bin: sending 100% (8 B of 8 B)\n");
  EXPECT_EQ(r.status, 0);

  // A cloud without the room check lets the run go on.
  const auto checks = callsTo(kCheckInputs);
  // The room check is asked once with every file's name, hash and size, and its UNIMPLEMENTED
  // answer is tolerated.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].code, grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(testkit::callText(checks[0]),
            "CheckRunbookRunInputs station_id: \"st-1\" files { filename: \"log.txt\" sha256: \"" +
                sha256Hex("log") + "\" size: 3 } files { filename: \"fw.bin\" sha256: \"" +
                sha256Hex("firmware") + "\" size: 8 }");

  const auto req = lastStart();
  EXPECT_EQ(req.runbook_id(), "rb-1");
  EXPECT_EQ(req.version(), "");
  EXPECT_EQ(req.station_id(), "st-1");
  // Parameters form a JSON object in key order. The escaped @x is a value, and no file input
  // appears here.
  EXPECT_EQ(req.input_params(), R"({"empty":"","note":"@x","serial":"SN-1"})");
  ASSERT_EQ(req.file_inputs_size(), 2);
  // File inputs are sent in key order too, so extra comes before fw.
  EXPECT_EQ(req.file_inputs(0).key(), "extra");
  EXPECT_EQ(req.file_inputs(0).filename(), "log.txt");
  EXPECT_EQ(req.file_inputs(0).sha256(), sha256Hex("log"));
  EXPECT_EQ(req.file_inputs(0).size(), 3u);
  EXPECT_EQ(req.file_inputs(1).key(), "fw");
  EXPECT_EQ(req.file_inputs(1).filename(), "fw.bin");
  EXPECT_EQ(req.file_inputs(1).sha256(), sha256Hex("firmware"));
  EXPECT_EQ(req.file_inputs(1).size(), 8u);
  EXPECT_EQ(req.source_inputs_size(), 0);
  EXPECT_FALSE(req.has_development());
  EXPECT_EQ(req.args_size(), 0);

  EXPECT_EQ(store_.stored("runbook-inputs", sha256Hex("firmware")), "firmware");
  EXPECT_EQ(store_.stored("runbook-inputs", sha256Hex("log")), "log");
  // Every store request names the resolved station.
  for (const auto& station : storeStations()) EXPECT_EQ(station, "st-1");
  // A pushed run begins by listing runbooks to resolve its slug.
  EXPECT_EQ(callsSince(0).front(), "ListRunbooks");
}

TEST_F(RunTest, TheVersionAndTheParameterText) {
  struct Case {
    std::string name;
    Args args;
    std::string version;
    std::string params;
  } cases[] = {
      {"a version after @; --source is for development runs only",
       {"acme/fw/flash@feat/a", "--source", "other/repo", "-p", "serial=1", "-p", "fw=@fw.bin"},
       "feat/a",
       R"({"serial":"1"})"},
      {"--input-params is sent as typed; its file value is still stored",
       {"flash", "--input-params", R"({ "serial": "<1>",  "fw": "@fw.bin" })"},
       "",
       R"({ "serial": "<1>",  "fw": "@fw.bin" })"},
      {"< and > as escapes",
       {"flash", "-p", "serial=<1>", "-p", "fw=fw.bin"},
       "",
       R"({"serial":"\u003c1\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = c.args;
    // The station is appended to every case's arguments.
    args.insert(args.end(), {"--station", "bench-1"});
    auto r = start(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto req = lastStart();
    EXPECT_EQ(req.runbook_id(), "rb-1");
    EXPECT_EQ(req.version(), c.version);
    // --input-params text is sent exactly as typed, spacing included; a -p value is encoded, with
    // < and > written as escapes.
    EXPECT_EQ(req.input_params(), c.params);
    ASSERT_EQ(req.file_inputs_size(), 1);
    EXPECT_EQ(req.file_inputs(0).key(), "fw");
  }
}

TEST_F(RunTest, JSONPrintsOnlyTheRun) {
  started_.set_session_id("s-1");
  // The runbook name holds an escape byte; JSON output must carry it through as data.
  started_.set_runbook_name(
      "fl\x1b"
      "ash");
  auto r = start(
      {"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=fw.bin", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["runId"], "r-1");
  EXPECT_EQ(j["status"], "RUNBOOK_RUN_STATUS_PENDING");
  EXPECT_EQ(j["runbookName"],
            "fl\x1b"
            "ash");
  EXPECT_EQ(j["applianceId"], "st-1");
  // The JSON is indented: it starts with a brace, a newline and two spaces.
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");
  // Reading progress still goes to standard error in JSON mode.
  EXPECT_NE(r.err.find("fw.bin: reading 100%"), std::string::npos);
}

// Each case must exit 1 with no standard output and exactly the expected error. None of them may
// reach the start call or the file store.
TEST_F(RunTest, RefusedBeforeAnythingIsStoredOrStarted) {
  const std::string kNoTarget =
      "tavrik: no target station: use --station or run 'tavrik station use'\n";
  const std::string kRead = "  fw.bin: reading 100% (8 B of 8 B)\n";
  const Args ok = {"--station", "bench-1", "-p", "serial=1"};
  struct Case {
    std::string name;
    Args args;
    std::string err;
    std::function<void()> setup = {};
  } cases[] = {
      {"both input flags, even empty",
       {"flash", "-p", "serial=1", "--input-params", ""},
       "tavrik: input parameters: give them as --input KEY=VALUE or --input-params JSON, not "
       "both\n"},
      {"an item without =",
       {"flash", "-p", "serial"},
       "tavrik: --input: invalid datapoint \"serial\": expected key=value\n"},
      {"a JSON number",
       {"flash", "--input-params", R"({"serial": 1})"},
       "tavrik: --input-params must be a JSON object of string values: input params \"serial\": "
       "expected a string, found a number\n"},
      {"--format",
       {"flash", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {"no Station", {"flash", "-p", "serial=1", "-p", "fw=fw.bin"}, kNoTarget},
      {"a Station that cannot be resolved",
       {"flash", "--station", "nowhere", "-p", "serial=1", "-p", "fw=fw.bin"},
       kNoTarget},
      {"inside a run",
       {"flash", "--station", "bench-1"},
       kNoTarget,
       [this] { cli_.vars().set("TAVRIK_ENDPOINT", "127.0.0.1:1"); }},
      {"an unknown runbook",
       {"flash2", "--station", "bench-1"},
       "tavrik: no runbook named \"flash2\"\n"},
      {"@ alone",
       {"flash", "--station", "bench-1", "-p", "fw=@"},
       "tavrik: input \"fw\": @ must be followed by a file path\n"},
      {"an empty path for a file input",
       {"flash", "--station", "bench-1", "-p", "fw="},
       "tavrik: input \"fw\": give the path to the file\n"},
      {"required inputs without a value",
       {"flash", "--station", "bench-1", "-p", "fw=@@x"},
       "tavrik: runbook \"flash\" needs input parameter(s) fw, serial: pass each as -p KEY=VALUE "
       "(see 'tavrik runbook show flash')\n"},
      {"a file that is not there",
       {"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=none.bin"},
       "tavrik: input fw: stat none.bin: no such file or directory\n"},
      {"a directory",
       {"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=dir"},
       "tavrik: input fw: dir is a directory\n"},
      {"a release that no page has",
       {"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=fw.bin", "-p",
        "OS=release:v9"},
       "tavrik: input OS: no release tagged \"v9\" has a file that matches the input's source; "
       "nothing was uploaded (see 'tavrik runbook source list flash OS --search v9')\n",
       [this] { onSourcePages([](const auto&, auto*) { return grpc::Status::OK; }); }},
      {"no room on the Station",
       {"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=fw.bin"},
       kRead + "tavrik: the station has no room for this run's files: they need 3.0 MB and it has "
               "1.5 KB, counting the cached files it could remove; nothing was uploaded\n",
       [this] {
         checkStatus_ = grpc::Status::OK;
         checkAnswer_.set_checked(true);
         // 3 << 20 is 3,145,728 bytes, shown as 3.0 MB; 1536 bytes is shown as 1.5 KB.
         checkAnswer_.set_needed_bytes(3 << 20);
         checkAnswer_.set_available_bytes(1536);
       }},
      {"the room check fails",
       {"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=fw.bin"},
       kRead + "tavrik: check failed\n",
       [this] { checkStatus_ = grpc::Status(grpc::StatusCode::INTERNAL, "check failed"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with the room check unimplemented, so only the room cases see a real
    // answer.
    checkStatus_ = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method");
    checkAnswer_.Clear();
    if (c.setup) c.setup();
    auto r = start(c.args);
    // Removes the endpoint variable the "inside a run" case sets, before the next case runs.
    cli_.vars().unset("TAVRIK_ENDPOINT");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(callsTo(kStartRun).empty());
  EXPECT_EQ(store_.requests(), std::vector<std::string>{});
}

// The fake source pages answer a search with one file tagged with the search text and referenced
// as "ref-" followed by it.
TEST_F(RunTest, ARoomyStationAndASourceChoice) {
  checkStatus_ = grpc::Status::OK;
  checkAnswer_.set_checked(true);
  checkAnswer_.set_fits(true);
  onSourcePages([](const auto& req, auto* resp) {
    auto* f = resp->add_files();
    f->set_release_tag(req.search());
    f->set_reference("ref-" + req.search());
    return grpc::Status::OK;
  });
  auto r = start({"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=fw.bin", "-p",
                  "OS=release:v1.4"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto req = lastStart();
  ASSERT_EQ(req.source_inputs_size(), 1);
  EXPECT_EQ(req.source_inputs(0).key(), "OS");
  EXPECT_EQ(req.source_inputs(0).reference(), "ref-v1.4");
  // The choice is neither a parameter nor a file.
  EXPECT_EQ(req.input_params(), R"({"serial":"1"})");
  ASSERT_EQ(req.file_inputs_size(), 1);
  // The choice is resolved before any file is read or stored.
  EXPECT_EQ(
      callsSince(0),
      (Calls{
          "ListRunbooks",
          R"(ListRunbookSourceFiles runbook_id: "rb-1" key: "OS" station_id: "st-1" search: "v1.4" include_prereleases: true)",
          "CheckRunbookRunInputs station_id: \"st-1\" files { filename: \"fw.bin\" "
          "sha256: \"" +
              sha256Hex("firmware") + "\" size: 8 }",
          testkit::callText(callsTo(kStartRun).at(0))}));
}

// The start is refused after the file was already stored, and the stored file is left in place.
TEST_F(RunTest, AFailedStartLeavesTheFilesStored) {
  startStatus_ = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "the station is busy");
  auto r = start({"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=fw.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the last "tavrik:" line is compared, because progress lines come first.
  EXPECT_EQ(r.err.substr(r.err.rfind("tavrik:")), "tavrik: the station is busy\n");
  EXPECT_EQ(store_.stored("runbook-inputs", sha256Hex("firmware")), "firmware");
}

// The start response carries three file-input records: a release asset with its full source, an
// upload whose key holds an escape byte, and one with no source. Only the first two get an Input
// line.
TEST_F(RunTest, WhereTheFileInputsCameFrom) {
  auto* fromRelease = started_.add_file_inputs();
  fromRelease->set_key("OS");
  auto* src = fromRelease->mutable_source();
  src->set_origin(v1::RUNBOOK_FILE_ORIGIN_RELEASE_ASSET);
  src->set_repository_url("https://github.com/acme/flash-os");
  src->set_release_tag("v1.4");
  src->set_source_name("os-1.4.img");
  src->set_commit_sha("4f9c2ab9e1d0");
  src->set_release_url("https://github.com/acme/flash-os/releases/tag/v1.4");
  auto* uploaded = started_.add_file_inputs();
  uploaded->set_key("fw\x1b");
  uploaded->mutable_source()->set_origin(v1::RUNBOOK_FILE_ORIGIN_UPLOAD);
  started_.add_file_inputs()->set_key("none");  // no source recorded
  onSourcePages([](const auto& req, auto* resp) {
    auto* f = resp->add_files();
    f->set_release_tag(req.search());
    f->set_reference("ref-" + req.search());
    return grpc::Status::OK;
  });
  const Args args = {"flash",     "--station", "bench-1",        "-p", "serial=1", "-p",
                     "fw=fw.bin", "-p",        "OS=release:v1.4"};
  auto r = start(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The commit is cut to seven characters, and the escape byte in the key prints as \x1b.
  EXPECT_EQ(r.out,
            "Input OS: acme/flash-os@v1.4 os-1.4.img (commit 4f9c2ab) "
            "https://github.com/acme/flash-os/releases/tag/v1.4\n"
            "Input fw\\x1b: uploaded, not from the source\n"
            "Started run r-1 of \"flash\" on st-1 (status: pending)\n"
            "  follow:  tavrik runbook logs r-1 -f\n");

  // JSON output holds the run alone.
  Args json = args;
  // The same run with --format json prints no Input line and nothing but valid JSON.
  json.insert(json.end(), {"--format", "json"});
  r = start(json);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Input "), std::string::npos);
  EXPECT_TRUE(nlohmann::json::accept(r.out));
}

// ---- following the started run

v1::LogEntry logRecord(int64_t at, const std::string& body) {
  // A log entry at the given Unix second, with INFO severity.
  v1::LogEntry e;
  e.mutable_timestamp()->set_seconds(at);
  e.set_severity("INFO");
  e.set_body(body);
  return e;
}

// A run that is followed: the times print in UTC, a quick clock is used, and running_ is the
// started run in the running status, for polls.
class FollowedRunTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    zone_.emplace("TZ", "UTC");
    // tzset makes the changed TZ take effect for time formatting; TearDown restores both.
    tzset();
    cli_.useClock(clock_);
    started_.set_session_id("sess-1");
    started_.set_web_url("https://cloud.example/runs/r-1");
    running_ = started_;
    running_.set_status(v1::RUNBOOK_RUN_STATUS_RUNNING);
  }
  void TearDown() override {
    zone_.reset();
    tzset();
  }

  v1::RunbookRun endedWith(v1::RunbookRunStatus status, int code) {
    // A copy of the running run with the given status and exit code.
    v1::RunbookRun r = running_;
    r.set_status(status);
    r.set_exit_code(code);
    return r;
  }
  // The run polls as running until the output holds text, then as ended:
  // the stream's records are in before the end is seen, however slowly
  // they come.
  void endOncePrinted(const v1::RunbookRun& ended, const std::string& text) {
    // Until text is flushed, every poll sees the run running. After that the polls are replaced by
    // the one ended run, under mu_, which guards polls_.
    poll(running_);
    cli_.onFlush = [this, ended, text](const std::string& out) {
      if (out.find(text) == std::string::npos) return;
      std::lock_guard<std::mutex> l(mu_);
      polls_.assign(1, {ended, grpc::Status::OK});
    };
  }

  // Transcript times read in UTC.
  std::optional<testkit::ScopedEnv> zone_;
  testkit::QuickClock clock_{100};
  v1::RunbookRun running_;
};

TEST_F(FollowedRunTest, TheTranscriptAndTheRunsEnd) {
  // 1767225601 is 2026-01-01 00:00:01 UTC, the first transcript line.
  logs_.setStreams({{{logRecord(1767225601, "flashing"), logRecord(1767225602, "done")}}}, nullptr);
  // The run ends only once the "done" line is out, so both log lines come before the end line.
  endOncePrinted(endedWith(v1::RUNBOOK_RUN_STATUS_FAIL, 3), "] done\n");
  auto r = start({"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=fw.bin", "-f"});
  EXPECT_EQ(r.out,
            "Started run r-1 of \"flash\" on st-1 (status: pending)\n"
            "  link:    https://cloud.example/runs/r-1\n"
            "2026-01-01 00:00:01 [INFO   ] flashing\n"
            "2026-01-01 00:00:02 [INFO   ] done\n"
            "Run r-1: fail (exit 3)\n");
  // The command exits with the run's exit code, 3, and prints no "tavrik:" error.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.find("tavrik:"), std::string::npos) << r.err;
}

TEST_F(FollowedRunTest, AsJSONLines) {
  logs_.setStreams({{{logRecord(1767225601, "flashing")}}}, nullptr);
  endOncePrinted(endedWith(v1::RUNBOOK_RUN_STATUS_PASS, 0), "\"flashing\"");
  auto r = start({"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=fw.bin", "-f",
                  "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The output holds one log record, then the ended run, then the empty string left by the final
  // newline.
  const auto lines = textfmt::split(r.out, "\n");
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["body"], "flashing");
  auto last = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(last["runId"], "r-1");
  EXPECT_EQ(last["status"], "RUNBOOK_RUN_STATUS_PASS");
  EXPECT_EQ(lines[2], "");
}

TEST_F(FollowedRunTest, ADevelopmentRunLeavesNoBundleBehind) {
  testkit::GitRepo repo;
  repo.write(".tavrik/runbooks/smoke.yaml", "command: ./smoke.sh\nfiles: [smoke.sh]\n");
  repo.write("smoke.sh", "#!/bin/sh\n", 0755);
  repo.git({"remote", "add", "origin", "git@github.com:acme/firmware.git"});
  repo.commitAll();
  logs_.setStreams({}, nullptr);
  // The first poll already shows the run ended in error with exit 0, and the log stream is empty.
  poll(endedWith(v1::RUNBOOK_RUN_STATUS_ERROR, 0));
  auto r = start({".tavrik/runbooks/smoke.yaml", "--station", "bench-1", "--follow"}, repo.path());
  // A run that ended in error makes the command exit 1 even though its exit code is 0.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(r.out.rfind("Run ")), "Run r-1: error (exit 0)\n");
  EXPECT_TRUE(lastStart().has_development());
  // The bundle file is gone after the follow ends.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// ---- the copy wait

class CopyWaitTest : public RunTest {
 protected:
  testkit::CliResult startCopying(const v1::RunbookRunCopy& first, const Args& more = {}) {
    // The start response is made copying, with first as its record; more appends flags.
    started_.set_status(v1::RUNBOOK_RUN_STATUS_COPYING);
    *started_.mutable_copy() = first;
    Args args = {"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=@@x"};
    args.insert(args.end(), more.begin(), more.end());
    // fw as a plain value: nothing to read or store.
    auto& rb = runbooks_.front();
    // fw is made optional so that "@@x" passes as a plain value.
    rb.mutable_inputs(0)->set_required(false);
    return start(args);
  }
  v1::RunbookRun copying(const v1::RunbookRunCopy& copy) {
    v1::RunbookRun r = started_;
    r.set_status(v1::RUNBOOK_RUN_STATUS_COPYING);
    *r.mutable_copy() = copy;
    return r;
  }
  v1::RunbookRun ended(v1::RunbookRunStatus status, const std::string& reason = "") {
    v1::RunbookRun r = started_;
    // The started run without a copy record, at the given status, with an optional reason.
    r.clear_copy();
    r.set_status(status);
    r.set_status_reason(reason);
    return r;
  }
};

TEST_F(CopyWaitTest, TwoFilesEachFromItsFirstTenth) {
  // The first record, 0 of 1000, prints only the header. Each poll that raises the tenth prints a
  // line, the repeated stalled poll prints nothing new, the second file gets its own header, and
  // the last poll leaves copying.
  poll(copying(copyOf("os.img", 1, 2, 350, 1000)));
  poll(copying(copyOf("os.img", 1, 2, 800, 1000, true)));
  poll(copying(copyOf("os.img", 1, 2, 800, 1000, true)));
  poll(copying(copyOf("os.img", 1, 2, 1000, 1000)));
  poll(copying(copyOf("cal.bin", 2, 2, 100, 1000, true)));
  poll(copying(copyOf("cal.bin", 2, 2, 990, 1000)));
  poll(ended(v1::RUNBOOK_RUN_STATUS_RUNNING));

  auto r = startCopying(copyOf("os.img", 1, 2, 0, 1000));
  EXPECT_EQ(r.err,
            "Run r-1 is copying its files onto the Station\n"
            "Copying os.img onto the Station (file 1 of 2)\n"
            "  os.img: 30% (350 B of 1000 B)\n"
            "  os.img: 80% (800 B of 1000 B)\n"
            "  os.img: no progress lately; the copy is stalled and will be stopped if it does "
            "not resume\n"
            "  os.img: 100% (1000 B of 1000 B)\n"
            "Copying cal.bin onto the Station (file 2 of 2)\n"
            "  cal.bin: 10% (100 B of 1000 B)\n"
            "  cal.bin: no progress lately; the copy is stalled and will be stopped if it does "
            "not resume\n"
            "  cal.bin: 90% (990 B of 1000 B)\n");
  EXPECT_EQ(r.out,
            "Started run r-1 of \"flash\" on st-1 (status: running)\n"
            "  follow:  tavrik runbook logs r-1 -f\n");
  EXPECT_EQ(r.status, 0);
  // Seven reads, each after a one-second sleep.
  EXPECT_EQ(callsTo(kGetRun).size(), 7u);
  EXPECT_EQ(cli_.clock().sleeps(), std::vector<std::chrono::nanoseconds>(7, 1s));
  EXPECT_EQ(testkit::callText(callsTo(kGetRun).at(0)), R"(GetRunbookRun run_id: "r-1")");
}

TEST_F(CopyWaitTest, OneFileAndHugeCounts) {
  // A single file has no "file n of m"; bytes × 10 beyond 64 bits still
  // gives the tenth.
  poll(copying(copyOf("big.img", 1, 1, 4000000000000000000ull, 8000000000000000000ull)));
  poll(ended(v1::RUNBOOK_RUN_STATUS_RUNNING));
  // 4×10^18 × 10 is 4×10^19, above 2^64 (about 1.8×10^19). The 128-bit product still gives tenth
  // 5, shown as 50%; 8×10^18 bytes shows as 6.9 EB.
  auto r = startCopying(copyOf("big.img", 1, 1, 0, 8000000000000000000ull));
  EXPECT_EQ(r.err,
            "Run r-1 is copying its files onto the Station\n"
            "Copying big.img onto the Station\n"
            "  big.img: 50% (3.5 EB of 6.9 EB)\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CopyWaitTest, ARunThatIsNotCopyingIsNotWaitedFor) {
  // This run starts pending, so there are no reads and no sleeps.
  auto r = start({"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=fw.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("copying"), std::string::npos) << r.err;
  EXPECT_TRUE(callsTo(kGetRun).empty());
  EXPECT_TRUE(cli_.clock().sleeps().empty());
}

TEST_F(CopyWaitTest, ACopyThatEndsBadly) {
  struct Case {
    std::string name;
    v1::RunbookRun last;
    std::string err;
  } cases[] = {
      {"fail with a reason", ended(v1::RUNBOOK_RUN_STATUS_FAIL, "the copy broke off"),
       "tavrik: run r-1 ended (fail): the copy broke off\n"},
      {"cancelled without a reason", ended(v1::RUNBOOK_RUN_STATUS_CANCELLED),
       "tavrik: run r-1 ended (cancelled): no reason was recorded\n"},
      {"a reason from the cloud is escaped", ended(v1::RUNBOOK_RUN_STATUS_ERROR, "disk\x1b[2J"),
       "tavrik: run r-1 ended (error): disk\\x1b[2J\n"},
  };
  // Each case is a copy that ends in fail, cancelled or error. The command fails with the status
  // label and the escaped reason, and prints no started line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    polls_.clear();
    poll(c.last);
    auto r = startCopying(copyOf("os.img", 1, 1, 0, 10));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Run r-1 is copying its files onto the Station\n"
              "Copying os.img onto the Station\n" +
                  c.err);
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(CopyWaitTest, AFailedPollIsTriedAgain) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "with --debug" : "without --debug");
    polls_.clear();
    // The first read fails and the second sees the run out of copying. The failure is printed only
    // with --debug.
    poll(started_, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    poll(ended(v1::RUNBOOK_RUN_STATUS_RUNNING));
    auto r = startCopying(copyOf("os.img", 1, 1, 0, 10), debug ? Args{"--debug"} : Args{});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "Run r-1 is copying its files onto the Station\n"
              "Copying os.img onto the Station\n" +
                  std::string(debug ? "copy progress unavailable: GetRunbookRun: rpc error: code "
                                      "= Unavailable desc = down\n"
                                    : ""));
  }
}

TEST_F(CopyWaitTest, CtrlCStopsTheWaitNotTheRun) {
  poll(copying(copyOf("os.img", 1, 1, 5, 10)));
  int sleeps = 0;
  cli_.clock().onSleep = [&] {
    // The interrupt arrives on the second sleep, after one read at 50%. The command exits 0 with a
    // notice, even with --follow, and cancels nothing.
    if (++sleeps == 2) cli_.interrupt();
  };
  auto r = startCopying(copyOf("os.img", 1, 1, 0, 10), {"--follow"});
  cli_.clock().onSleep = nullptr;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Run r-1 is copying its files onto the Station\n"
            "Copying os.img onto the Station\n"
            "  os.img: 50% (5 B of 10 B)\n"
            "stopped waiting; the run continues on the station\n");
  EXPECT_EQ(callsTo(kGetRun).size(), 1u);
  EXPECT_EQ(callsTo("/tavrik.v1.AdminService/CancelRunbookRun").size(), 0u);
}

// --follow hands the started run to the follower: the run's end and its
// exit code become the command's.
TEST_F(CopyWaitTest, FollowEndsWithTheRunsExitCode) {
  testkit::QuickClock clock;
  cli_.useClock(clock);
  // The log stream ends at once, so the follow ends on the polls: running, then failed with exit
  // 3.
  cloud_.onServerStream<v1::WatchLogsRequest, v1::LogEntry>(
      "/tavrik.v1.AdminService/WatchLogs",
      [](const v1::WatchLogsRequest&, testkit::Writer<v1::LogEntry>&) { return grpc::Status::OK; });
  v1::RunbookRun end = ended(v1::RUNBOOK_RUN_STATUS_FAIL);
  end.set_exit_code(3);
  poll(ended(v1::RUNBOOK_RUN_STATUS_RUNNING));
  poll(end);
  auto r = startCopying(copyOf("os.img", 1, 1, 10, 10), {"--follow"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out,
            "Started run r-1 of \"flash\" on st-1 (status: running)\n"
            "Run r-1: fail (exit 3)\n");
  EXPECT_TRUE(callsTo("/tavrik.v1.AdminService/CancelRunbookRun").empty());
}

// ---- development runs

const std::string kFlashManifest =
    "name: Flash firmware\n"
    "inputs:\n"
    "  SERIAL: {type: string, required: true}\n"
    "files: [scripts/*.sh]\n"
    "command: ./scripts/flash.sh\n";

class DevelopmentRunTest : public RunTest {
 protected:
  // A Git repository holding flash.yaml, which requires SERIAL and lists a script, with origin set
  // to acme/firmware; commit_ is the commit made.
  void SetUp() override {
    RunTest::SetUp();
    repo_.write(".tavrik/runbooks/flash.yaml", kFlashManifest);
    repo_.write("scripts/flash.sh", "#!/bin/sh\n", 0755);
    repo_.git({"remote", "add", "origin", "git@github.com:acme/firmware.git"});
    commit_ = repo_.commitAll();
  }
  testkit::CliResult startHere(const Args& args) { return start(args, repo_.path()); }
  std::string storedBundle(const std::string& sha) {
    return store_.stored("runbook-bundles", sha).value_or("");
  }

  testkit::GitRepo repo_;
  std::string commit_;
};

// Three ways to a development run. The second and third find the bundle already stored by the
// first, so they print no sending line.
TEST_F(DevelopmentRunTest, AManifestPathOrASlugWithLocalPath) {
  struct Case {
    std::string name;
    Args args;
    bool dirty;
    bool sends;  // the store does not hold the bundle yet
  } cases[] = {
      {"a manifest path", {".tavrik/runbooks/flash.yaml"}, false, true},
      {"a slug with --local-path", {"flash", "--local-path"}, false, false},
      // The untracked file is not one the manifest lists: the same bundle.
      {"an uncommitted tree", {"flash", "--local-path"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // notes.txt is never removed, so the dirty case has to stay last.
    if (c.dirty) repo_.write("notes.txt", "untracked\n");
    // Calls are counted from here so each case checks only its own.
    const size_t from = cloud_.calls().size();
    Args args = c.args;
    args.insert(args.end(), {"--station", "bench-1", "-p", "SERIAL=SN-9"});
    auto r = startHere(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto req = lastStart();
    EXPECT_EQ(req.runbook_id(), "");
    EXPECT_EQ(req.version(), "");
    ASSERT_TRUE(req.has_development());
    const auto& dev = req.development();
    EXPECT_EQ(dev.source(), "acme/firmware");
    EXPECT_EQ(dev.commit(), commit_);
    EXPECT_EQ(dev.dirty(), c.dirty);
    EXPECT_EQ(dev.manifest().filename(), "flash.yaml");
    EXPECT_EQ(dev.manifest().content(), kFlashManifest);
    EXPECT_EQ(req.input_params(), R"({"SERIAL":"SN-9"})");
    const std::string bundle = storedBundle(dev.bundle_sha256());
    ASSERT_FALSE(bundle.empty());
    // The stored bundle hashes to the SHA-256 the request names.
    EXPECT_EQ(sha256Hex(bundle), dev.bundle_sha256());
    const std::string size = std::to_string(bundle.size()) + " B";
    EXPECT_EQ(
        r.err,
        std::string("Development run: your ") + (c.dirty ? "uncommitted" : "committed") +
            " working tree's flash will run on station st-1, which is live. Anything "
            "it changes on the unit is real.\n" +
            (c.sends ? "  bundle.tar.gz: sending 100% (" + size + " of " + size + ")\n" : ""));
    EXPECT_EQ(r.out,
              "Started run r-1 of \"flash\" on st-1 (status: pending)\n"
              "  follow:  tavrik runbook logs r-1 -f\n");
    // No runbook is looked up, and the bundle file is gone.
    EXPECT_EQ(callsSince(from), (Calls{testkit::callText(callsTo(kStartRun).back())}));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(DevelopmentRunTest, ASlugAloneIsAPushedRunbook) {
  // Without --local-path or a manifest path, flash is the pushed runbook rb-1 with its own inputs,
  // looked up once.
  auto r = startHere({"flash", "--station", "bench-1", "-p", "serial=1", "-p", "fw=@@x"});
  EXPECT_EQ(r.err,
            "tavrik: runbook \"flash\" needs input parameter(s) fw: pass each as -p KEY=VALUE (see "
            "'tavrik runbook show flash')\n");
  EXPECT_EQ(callsTo(kListRunbooks).size(), 1u);
}

TEST_F(DevelopmentRunTest, Refusals) {
  // plain is a directory outside Git holding one manifest, used for the --source case.
  testing_support::TempDir plain;
  ::mkdir((plain.path() + "/.tavrik").c_str(), 0755);
  ::mkdir((plain.path() + "/.tavrik/runbooks").c_str(), 0755);
  writeFile(plain.path() + "/.tavrik/runbooks/smoke.yaml", "command: smoke\n");
  struct Case {
    std::string name;
    Args args;
    std::string err;
    std::string cwd = "";
    std::function<void()> setup = {};
    bool prefix = false;  // err begins the message
  } cases[] = {
      {"a version",
       {"flash@beta", "--local-path"},
       "tavrik: a development run has no version: drop @beta, or push the Runbook to run a "
       "version\n"},
      {"a manifest path from the working directory",
       {"flash.yaml"},
       "tavrik: flash.yaml is not a manifest file\n"},
      {"required inputs name the slug",
       {"flash", "--local-path"},
       "tavrik: runbook \"flash\" needs input parameter(s) SERIAL: pass each as -p KEY=VALUE (see "
       "'tavrik runbook show flash')\n"},
      {"a file from a release",
       {"flash", "--local-path", "-p", "SERIAL=1", "-p", "OS=release:v1"},
       "tavrik: a development run cannot take a file from a release or a workflow run: pass the "
       "file's path\n",
       "",
       [this] {
         repo_.write(".tavrik/runbooks/flash.yaml",
                     "inputs:\n"
                     "  SERIAL: {type: string, required: true}\n"
                     "  OS:\n"
                     "    type: file\n"
                     "    source: {kind: github-release, url: \"https://github.com/acme/os\", "
                     "glob: \"*.img\"}\n"
                     "command: ./scripts/flash.sh\n");
       }},
      {"outside Git without --source",
       {".tavrik/runbooks/smoke.yaml"},
       "tavrik: cannot tell where this run comes from:\n  this is not a Git repository: pass "
       "--source <owner/repo>\n",
       plain.path()},
      {"a bundle that cannot be built",
       {"flash", "--local-path", "-p", "SERIAL=1"},
       "tavrik: the run was refused before anything was uploaded: ",
       "",
       [this] { repo_.write(".tavrik/runbooks/flash.yaml", "command: x\nfiles: [missing.bin]\n"); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // flash.yaml is restored before each case, because two cases rewrite it.
    repo_.write(".tavrik/runbooks/flash.yaml", kFlashManifest);
    if (c.setup) c.setup();
    Args args = c.args;
    args.insert(args.end(), {"--station", "bench-1"});
    auto r = start(args, c.cwd.empty() ? repo_.path() : c.cwd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The bundle case compares only the prefix, since the rest of the text comes from the bundle
    // builder.
    EXPECT_EQ(c.prefix ? r.err.substr(0, c.err.size()) : r.err, c.err);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // No refusal reaches the runbook list, the start call or the store.
  EXPECT_TRUE(callsTo(kStartRun).empty());
  EXPECT_TRUE(callsTo(kListRunbooks).empty());
  EXPECT_EQ(store_.requests(), std::vector<std::string>{});
}

TEST_F(DevelopmentRunTest, AFailedStartStillRemovesTheBundle) {
  // A start refused for a missing permission; the error gains the hint to ask an Admin.
  startStatus_ = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                              "this needs the runbooks.author permission");
  auto r = startHere({"flash", "--local-path", "--station", "bench-1", "-p", "SERIAL=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.rfind("tavrik:")),
            "tavrik: this needs the runbooks.author permission — ask an Admin of your "
            "organization for it\n");
  // The bundle was sent before the start was refused, and its local file is still removed.
  EXPECT_EQ(store_.requests().size() > 0, true);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrik::runtest
