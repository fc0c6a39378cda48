// runbook source list against the fake cloud, and the release and
// workflow-run choices of a run resolved against a scripted listing.
#include "cli/cmd/tavrik/runbook/sourcefiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cmd/tavrik/runbook/run_test_fixture.h"
#include "cli/internal/cmdutil/errors.h"
#include "testing/admin_runs.h"

namespace tavrik::runtest {
namespace {

using testkit::trimLines;

// Builds a release file for the scripted pages. Only tag, release name, asset name, size, publish
// time and reference are set, so the workflow-run fields keep their defaults.
v1::RunbookSourceFile release(const std::string& tag, const std::string& name,
                              const std::string& asset, uint64_t size, int64_t published,
                              const std::string& reference) {
  v1::RunbookSourceFile f;
  f.set_release_tag(tag);
  f.set_release_name(name);
  f.set_asset_name(asset);
  f.set_size(size);
  // Zero leaves published_at unset. The table still writes 1970-01-01 for such a file, as the
  // v1.3.9 row of ReleasesFollowTheTokensToThePageAsked expects.
  if (published != 0) f.mutable_published_at()->set_seconds(published);
  f.set_reference(reference);
  return f;
}

// Builds a workflow-run artifact. Its asset name is always "build", which the table shows as
// "build.zip". started goes into published_at, which the runs table prints under STARTED.
v1::RunbookSourceFile artifact(int64_t run, const std::string& commit, uint64_t size,
                               int64_t started, const std::string& reference) {
  v1::RunbookSourceFile f;
  f.set_workflow_run_number(run);
  f.set_commit_sha(commit);
  f.set_asset_name("build");
  f.set_size(size);
  f.mutable_published_at()->set_seconds(started);
  f.set_reference(reference);
  return f;
}

// Scripted pages by token: "" is the first, each names the next.
struct Pages {
  std::map<std::string, v1::ListRunbookSourceFilesResponse> byToken;

  // Answers each request by its page token alone. A token with no scripted page fails with
  // INVALID_ARGUMENT, so a test that follows tokens the wrong way fails on the call.
  grpc::Status operator()(const v1::ListRunbookSourceFilesRequest& req,
                          v1::ListRunbookSourceFilesResponse* resp) const {
    auto it = byToken.find(req.page_token());
    if (it == byToken.end()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad token");
    *resp = it->second;
    return grpc::Status::OK;
  }
};

// Each test here gets runbook rb-1, named flash-os, with one sourced input FIRMWARE. The true
// argument makes it a release source: SplitTakesOnlyThePrefixOfTheInputsSource shows that an input
// made with true takes "release:", and one made with false takes "run:".
class SourceListTest : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    auto& rb = addRunbook("rb-1", "acme/flash-os", "flash-os");
    *rb.add_inputs() = sourcedInput("FIRMWARE", true);
  }

  // Prepends "runbook source list" to the given words and runs the CLI with them.
  testkit::CliResult list(const Args& args) {
    Args words = {"runbook", "source", "list"};
    words.insert(words.end(), args.begin(), args.end());
    return run(words);
  }
  // The calls made from index from onward, leaving out those named by kListAppliances, so the
  // expected lists hold only the runbook and source calls.
  Calls callsSince(size_t from) const {
    auto all = cloud_.calls();
    return callsBut({all.begin() + static_cast<long>(from), all.end()}, kListAppliances);
  }
};

// Page 2 is reached by asking for "" and then "p2". Only page 2 is written: v1.5.0 from the first
// page never appears in the output.
TEST_F(SourceListTest, ReleasesFollowTheTokensToThePageAsked) {
  Pages pages;
  pages.byToken[""].add_files()->set_release_tag("v1.5.0");
  pages.byToken[""].set_next_page_token("p2");
  auto& second = pages.byToken["p2"];
  // 1536 bytes is written as 1.5 KB (1536 / 1024), and 1767225600 as 2026-01-01. The three flags
  // give the marks "default, latest, prerelease", in that order.
  auto top = release("v1.4.0", "Flash OS 1.4", "os-1.4.img", 1536, 1767225600, "ref-140");
  top.set_is_default(true);
  top.set_is_github_latest(true);
  top.set_prerelease(true);
  *second.add_files() = top;
  *second.add_files() = release("v1.3.9", "", "os-1.3.9.img", 512, 0, "ref-139");
  // A next token on the page asked gives the line pointing at page 3. stale adds the note that
  // GitHub could not be asked.
  second.set_next_page_token("p3");
  second.mutable_fetched_at()->set_seconds(1767323045);  // 2026-01-02T03:04:05Z
  second.set_stale(true);
  onSourcePages(pages);

  // --station bench-1 reaches the cloud as station_id "st-1". --search, --prereleases and
  // --refresh go into every request, except that refresh goes into the first one only.
  auto r = list({"flash-os", "FIRMWARE", "--station", "bench-1", "--page", "2", "--search", "v1",
                 "--prereleases", "--refresh"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(trimLines(r.out),
            " TAG     RELEASE       FILE          SIZE    PUBLISHED\n" + testkit::tableRule(85) +
                " v1.4.0  Flash OS 1.4  os-1.4.img    1.5 KB  2026-01-01  default, latest, "
                "prerelease\n"
                " v1.3.9                os-1.3.9.img  512 B   1970-01-01\n"
                "\n"
                "Page 2; older releases are on page 3 (--page 3).\n"
                "Read from GitHub at 2026-01-02 03:04:05 UTC (GitHub could not be asked, so this "
                "list may be out of date).\n");
  // GitHub is asked again on the first request only.
  EXPECT_EQ(
      callsSince(0),
      (Calls{
          "ListRunbooks",
          R"(ListRunbookSourceFiles runbook_id: "rb-1" key: "FIRMWARE" station_id: "st-1" search: "v1" include_prereleases: true refresh: true)",
          R"(ListRunbookSourceFiles runbook_id: "rb-1" key: "FIRMWARE" station_id: "st-1" search: "v1" page_token: "p2" include_prereleases: true)"}));
}

// With no next token, the page line is just "Page 1.", and with no fetched_at there is no "Read
// from GitHub" line.
TEST_F(SourceListTest, WorkflowRunsOnTheLastPage) {
  Pages pages;
  // The commit is cut to seven characters in the table (4f9c2ab). 2048 bytes is written as 2.0 KB,
  // and 10 bytes as 10 B.
  auto newest = artifact(12, "4f9c2ab9e1d0", 2048, 1772582400, "ref-12");
  newest.set_is_default(true);
  *pages.byToken[""].add_files() = newest;
  *pages.byToken[""].add_files() = artifact(11, "abc", 10, 1772496000, "ref-11");
  onSourcePages(pages);

  auto r = list({"flash-os", "FIRMWARE", "--station", "st-1"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(trimLines(r.out), " RUN  COMMIT   FILE       SIZE    STARTED\n" +
                                  testkit::tableRule(54) +
                                  " #12  4f9c2ab  build.zip  2.0 KB  2026-03-04  default\n"
                                  " #11  abc      build.zip  10 B    2026-03-03\n"
                                  "\n"
                                  "Page 1.\n");
}

// An empty page prints neither a table nor a page line, only the no-match line and when GitHub was
// read.
TEST_F(SourceListTest, NoFileAndCloudText) {
  Pages pages;
  pages.byToken[""].mutable_fetched_at()->set_seconds(1767225600);
  onSourcePages(pages);
  auto r = list({"flash-os", "FIRMWARE", "--station", "bench-1"});
  EXPECT_EQ(r.out,
            "No file matches this input's source.\n"
            "Read from GitHub at 2026-01-01 00:00:00 UTC.\n");

  // Names from GitHub reach the terminal escaped.
  pages.byToken[""] = {};
  *pages.byToken[""].add_files() =
      release("v1\x1b[2J", "Fl\x07sh", "os\r.img", 1, 1767225600, "ref");
  // Control bytes from GitHub are written as escapes: ESC as \x1b, BEL as \a and CR as \r. They
  // are never passed to the terminal raw.
  onSourcePages(pages);
  r = list({"flash-os", "FIRMWARE", "--station", "bench-1"});
  // Cuts the output at the first data row, so only the header and its rule are skipped.
  const std::string text = trimLines(r.out);
  EXPECT_EQ(text.substr(text.find("\n v1") + 1),
            " v1\\x1b[2J  Fl\\ash   os\\r.img  1 B   2026-01-01\n\nPage 1.\n");
}

// With --format json the page's response is printed as it came, with the raw ESC kept and fields
// at their defaults included (stale: false). The output is indented, so it starts with "{\n".
TEST_F(SourceListTest, JSONIsTheCloudsAnswerForThePage) {
  Pages pages;
  pages.byToken[""].set_next_page_token("p2");
  *pages.byToken["p2"].add_files() = release("v1\x1b", "one", "os.img", 5, 0, "ref-1");
  pages.byToken["p2"].set_next_page_token("p3");
  onSourcePages(pages);
  auto r =
      list({"flash-os", "FIRMWARE", "--station", "bench-1", "--page", "2", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["files"][0]["releaseTag"], "v1\x1b");
  EXPECT_EQ(j["files"][0]["reference"], "ref-1");
  EXPECT_EQ(j["nextPageToken"], "p3");
  EXPECT_EQ(j["stale"], false);  // default values are written
  EXPECT_EQ(r.out.substr(0, 2), "{\n");
}

// Each case must fail with status 1, print nothing on stdout and make exactly the listed cloud
// calls. The --page and --format checks come before any call, and so does resolving the Station.
TEST_F(SourceListTest, Refusals) {
  const std::string kNoTarget =
      "tavrik: no target station: use --station or run 'tavrik station use'\n";
  Pages twoPages;
  twoPages.byToken[""].set_next_page_token("p2");
  // Creating the empty "p2" entry makes the token "p2" answer a page with no next token, so the
  // list has exactly two pages.
  twoPages.byToken["p2"];
  struct Case {
    std::string name;
    Args args;
    std::string err;
    Calls calls;
    // Runs after twoPages is registered, so a case can replace the listing or set the environment
    // for that run alone.
    std::function<void()> setup = {};
  } cases[] = {
      {"--page below 1",
       {"flash-os", "FIRMWARE", "--station", "bench-1", "--page", "0"},
       "tavrik: --page counts from 1, got 0\n",
       {}},
      {"--format",
       {"flash-os", "FIRMWARE", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n",
       {}},
      {"a page beyond the end",
       {"flash-os", "FIRMWARE", "--station", "bench-1", "--page", "3"},
       "tavrik: the list has 2 page(s); there is no page 3\n",
       {"ListRunbooks",
        R"(ListRunbookSourceFiles runbook_id: "rb-1" key: "FIRMWARE" station_id: "st-1")",
        R"(ListRunbookSourceFiles runbook_id: "rb-1" key: "FIRMWARE" station_id: "st-1" page_token: "p2")"}},
      {"no --station and no active Station", {"flash-os", "FIRMWARE"}, kNoTarget, {}},
      {"a --station that names no Station",
       {"flash-os", "FIRMWARE", "--station", "nowhere"},
       kNoTarget,
       {}},
      {"inside a run",
       {"flash-os", "FIRMWARE", "--station", "bench-1"},
       kNoTarget,
       {},
       [this] { cli_.vars().set("TAVRIK_ENDPOINT", "127.0.0.1:1"); }},
      {"a runbook named with a version",
       {"flash-os@v1", "FIRMWARE", "--station", "bench-1"},
       "tavrik: this command takes a runbook without @v1: it works on every version\n",
       {"ListRunbooks"}},
      {"an unknown runbook",
       {"nope", "FIRMWARE", "--station", "bench-1"},
       "tavrik: no runbook named \"nope\"\n",
       {"ListRunbooks"}},
      {"the cloud refuses the listing",
       {"flash-os", "FIRMWARE", "--station", "bench-1"},
       "tavrik: not authorized — ask an Admin of your organization for access\n",
       {"ListRunbooks",
        R"(ListRunbookSourceFiles runbook_id: "rb-1" key: "FIRMWARE" station_id: "st-1")"},
       [this] {
         // The cloud's PERMISSION_DENIED comes out as the "not authorized" message, after the one
         // listing call.
         onSourcePages([](const auto&, auto*) {
           return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered again for each case, since a previous case's setup may have replaced the listing.
    onSourcePages(twoPages);
    if (c.setup) c.setup();
    // Taken before the run, so calls of earlier cases stay out of this case's expected list.
    const size_t from = cloud_.calls().size();
    auto r = list(c.args);
    // Cleared right after the run, so the endpoint set by "inside a run" reaches only that case.
    cli_.vars().unset("TAVRIK_ENDPOINT");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(callsSince(from), c.calls);
  }
}

// ---- choices of a run

// A listing scripted by the search text, recording every request.
struct FakeLister {
  // Builds the reply for each request. seen records the requests in the order they arrive.
  std::function<v1::ListRunbookSourceFilesResponse(const v1::ListRunbookSourceFilesRequest&)>
      answer;
  std::vector<v1::ListRunbookSourceFilesRequest> seen;

  // The returned lister captures this, so the FakeLister must outlive every use of it.
  sourceLister lister() {
    return [this](const v1::ListRunbookSourceFilesRequest& req)
               -> errs::Result<v1::ListRunbookSourceFilesResponse> {
      seen.push_back(req);
      return answer(req);
    };
  }
};

// Only inputs with a GitHub source whose value starts with that source's prefix become choices. A
// plain file input, a string input and an undeclared key all keep their values, even when the
// value carries a prefix.
TEST(SourceChoices, SplitTakesOnlyThePrefixOfTheInputsSource) {
  const DeclaredInputs declared = {sourcedInput("OS", true), sourcedInput("BUILD", false),
                                   input("plainfile", v1::RUNBOOK_INPUT_TYPE_FILE),
                                   input("note", v1::RUNBOOK_INPUT_TYPE_STRING)};
  auto got = splitSourceChoices(declared, {{"OS", "release:v1.4"},
                                           {"BUILD", "run:#12"},
                                           {"plainfile", "release:v1"},
                                           {"note", "run:7"},
                                           {"other", "release:v2"}});
  // The map is keyed and ordered by input key, so BUILD comes before OS, and the prefix is kept
  // apart from the text after it.
  EXPECT_EQ(got.choices, (std::map<std::string, sourceChoice>{{"BUILD", {"run:", "#12"}},
                                                              {"OS", {"release:", "v1.4"}}}));
  EXPECT_EQ(got.plain,
            (Params{{"plainfile", "release:v1"}, {"note", "run:7"}, {"other", "release:v2"}}));

  // A prefix of the other kind, or in another case, stays a value.
  got = splitSourceChoices(declared, {{"OS", "run:7"}, {"BUILD", "Run:7"}});
  EXPECT_TRUE(got.choices.empty());
  EXPECT_EQ(got.plain, (Params{{"OS", "run:7"}, {"BUILD", "Run:7"}}));
}

// The cloud's search finds v1.4.1 first, but only the exact tag v1.4 is taken, even though it is a
// prerelease. The request asks for prereleases, does not refresh and carries the tag as its
// search. It is sent once, since the match is on the first page.
TEST(SourceChoices, AReleaseTagMatchesExactly) {
  FakeLister cloud;
  cloud.answer = [](const v1::ListRunbookSourceFilesRequest& req) {
    v1::ListRunbookSourceFilesResponse r;
    // The cloud's search also finds tags that only contain the text.
    *r.add_files() = release("v1.4.1", "", "os.img", 1, 0, "ref-141");
    auto pre = release("v1.4", "", "os.img", 1, 0, "ref-14");
    pre.set_prerelease(true);
    *r.add_files() = pre;
    return r;
  };
  auto got = resolveSourceChoices(cloud.lister(), "flash-os", "rb-1",
                                  {{"OS", {"release:", "v1.4"}}}, "st-1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].key(), "OS");
  EXPECT_EQ((*got)[0].reference(), "ref-14");
  ASSERT_EQ(cloud.seen.size(), 1u);
  EXPECT_EQ(cloud.seen[0].runbook_id(), "rb-1");
  EXPECT_EQ(cloud.seen[0].key(), "OS");
  EXPECT_EQ(cloud.seen[0].station_id(), "st-1");
  EXPECT_EQ(cloud.seen[0].search(), "v1.4");
  EXPECT_TRUE(cloud.seen[0].include_prereleases());
  EXPECT_FALSE(cloud.seen[0].refresh());
}

TEST(SourceChoices, AWorkflowRunByItsNumber) {
  // All three spellings search for "#12". Run 123, listed first, is not taken although its number
  // begins with 12, because the number must match exactly. Run searches leave prereleases out.
  for (const std::string value : {"12", "#12", "+12"}) {
    SCOPED_TRACE(value);
    FakeLister cloud;
    cloud.answer = [](const v1::ListRunbookSourceFilesRequest& req) {
      v1::ListRunbookSourceFilesResponse r;
      *r.add_files() = artifact(123, "aaa", 1, 1, "ref-123");
      *r.add_files() = artifact(12, "bbb", 1, 1, "ref-12");
      return r;
    };
    auto got = resolveSourceChoices(cloud.lister(), "flash-os", "rb-1",
                                    {{"BUILD", {"run:", value}}}, "st-1");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ((*got)[0].reference(), "ref-12");
    ASSERT_EQ(cloud.seen.size(), 1u);
    EXPECT_EQ(cloud.seen[0].search(), "#12");
    EXPECT_FALSE(cloud.seen[0].include_prereleases());
  }
}

// Values that cannot name a file are refused before any request. 9223372036854775808 is 2^63, one
// past the largest int64, so it is refused too.
TEST(SourceChoices, Refusals) {
  struct Case {
    std::string name;
    std::map<std::string, sourceChoice> choices;
    std::string err;
    size_t requests;
  } cases[] = {
      {"no tag",
       {{"OS", {"release:", ""}}},
       "input \"OS\": give the release tag after \"release:\"",
       0},
      {"no run number",
       {{"BUILD", {"run:", ""}}},
       "input \"BUILD\": give the workflow run number after \"run:\"",
       0},
      {"not a number",
       {{"BUILD", {"run:", "abc"}}},
       "input \"BUILD\": \"abc\" is not a workflow run number",
       0},
      {"zero",
       {{"BUILD", {"run:", "0"}}},
       "input \"BUILD\": \"0\" is not a workflow run number",
       0},
      {"below zero",
       {{"BUILD", {"run:", "-3"}}},
       "input \"BUILD\": \"-3\" is not a workflow run number",
       0},
      {"a # alone",
       {{"BUILD", {"run:", "#"}}},
       "input \"BUILD\": \"#\" is not a workflow run number",
       0},
      {"beyond 64 bits",
       {{"BUILD", {"run:", "9223372036854775808"}}},
       "input \"BUILD\": \"9223372036854775808\" is not a workflow run number",
       0},
      {"keys in byte order: the first failure is the one reported",
       {{"b", {"release:", "v9"}}, {"A", {"run:", "x"}}},
       "input \"A\": \"x\" is not a workflow run number",
       0},
      {"no release with the tag in ten pages",
       {{"OS", {"release:", "v9"}}},
       "input OS: no release tagged \"v9\" has a file that matches the input's source; nothing was "
       "uploaded (see 'tavrik runbook source list flash-os OS --search v9')",
       10},
      {"no artifact of the run in ten pages",
       {{"BUILD", {"run:", "#7"}}},
       "input BUILD: workflow run #7 has no unexpired artifact that matches the input's source, or "
       "did not succeed on its branch; nothing was uploaded (see 'tavrik runbook source list "
       "flash-os BUILD --search #7')",
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLister cloud;
    // Every page leads to another and none matches.
    cloud.answer = [](const v1::ListRunbookSourceFilesRequest& req) {
      v1::ListRunbookSourceFilesResponse r;
      *r.add_files() = release("v10", "", "os.img", 1, 0, "ref-10");
      *r.add_files() = artifact(70, "ccc", 1, 1, "ref-70");
      // The token grows by one "t" per page, so the pages never end, and only the ten-page limit
      // stops the search, after ten requests.
      r.set_next_page_token("t" + req.page_token());
      return r;
    };
    auto got = resolveSourceChoices(cloud.lister(), "flash-os", "rb-1", c.choices, "st-1");
    ASSERT_FALSE(got.ok());
    // friendlyError gives the text a user sees. The not-found messages name the runbook as typed
    // (flash-os) in their hint.
    EXPECT_EQ(friendlyError(got.error()), c.err);
    EXPECT_EQ(cloud.seen.size(), c.requests);
  }
}

TEST(SourceChoices, ANotFoundChoiceKeepsItsReasonForDebug) {
  FakeLister cloud;
  // An empty response has no next token, so each search stops after one request.
  cloud.answer = [](const auto&) { return v1::ListRunbookSourceFilesResponse(); };
  auto got = resolveSourceChoices(cloud.lister(), "flash-os", "rb-1", {{"OS", {"release:", "v9"}}},
                                  "st-1");
  ASSERT_FALSE(got.ok());
  // The user-facing message hides this cause, but underlyingText still reaches it.
  EXPECT_EQ(underlyingText(got.error()), "no release file for the tag");
  got = resolveSourceChoices(cloud.lister(), "flash-os", "rb-1", {{"B", {"run:", "3"}}}, "st-1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(underlyingText(got.error()), "no artifact for the run");
  EXPECT_EQ(cloud.seen.size(), 2u);  // an empty last page ends each search
}

TEST(SourceChoices, AFailedListingEndsTheSearch) {
  // Error code 14 is gRPC's Unavailable.
  sourceLister failing = [](const auto&) -> errs::Result<v1::ListRunbookSourceFilesResponse> {
    return errs::Wrap("ListRunbookSourceFiles: ", errs::FromStatus(14, "down"));
  };
  auto got =
      resolveSourceChoices(failing, "flash-os", "rb-1", {{"OS", {"release:", "v1"}}}, "st-1");
  // A failing call ends the search with the call's own error, not with a not-found message.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "ListRunbookSourceFiles: rpc error: code = Unavailable desc = down");
}

}  // namespace
}  // namespace tavrik::runtest
