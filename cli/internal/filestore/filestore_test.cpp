/*
 * Drives inputStore::ensure and storeAll against a FakeFileStore served by a FakeCloud over HTTPS,
 * and checks the exact order of HEAD, start, sign and complete requests, the part PUTs and their
 * lengths, the progress lines and the error texts. Fixture tests share cloud_, fake_ and one
 * QuickClock, while table tests build a cloud and fake per case so each request log starts empty.
 * The fake's options (partSize, gated, block, putStatus, errorOn and others) shape its answers,
 * and begin or hold preload an upload or a stored file before ensure runs. tenths and
 * progressReader are tested on their own at the end.
 */
#include "cli/internal/filestore/filestore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "testing/eventually.h"
#include "testing/fake_filestore.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/quick_clock.h"
#include "testing/scoped_env.h"
#include "testing/sha256_hex.h"

namespace filestore {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using Lines = std::vector<std::string>;

// The text ensure returns when the store answers 503, whether to the HEAD or to a later start
// request, as WhatTheHeadSays and ErrorAnswers both expect.
const std::string kNoStore =
    "this deployment stores no Runbook files, so it cannot take bundles or input files";

using testing_support::sha256Hex;

// Bytes that differ part by part.
std::string pattern(size_t n) {
  // With parts of 10 bytes, i % 26 makes part 2 start at 'k' and part 3 at 'u', so a part stored
  // at a wrong offset changes what stored() returns.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// getline drops the trailing newline, so "x\n" gives one line and an empty text gives none.
Lines linesOf(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process's trust roots are read once: the test CA alone.
    static TempDir noDir;
    // noDir is static so that the empty directory set as SSL_CERT_DIR outlives every test in the
    // suite.
    setenv("SSL_CERT_FILE", testkit::TestCA::shared().caFile().c_str(), 1);
    setenv("SSL_CERT_DIR", noDir.path().c_str(), 1);
  }

  // The server value carries a path ("/ignored") of which only host and port are taken, and the
  // org override header must reach every API request, as UploadsInPartsAndCompletes checks.
  inputStore store(const std::string& route = "runbook-bundles") {
    return inputStore(route,
                      Credential{"https://" + cloud_.address() + "/ignored",
                                 "tok",
                                 {{"X-Tavrik-Org-Override", "org-2"}}},
                      clock_, &progress_);
  }

  // A file of bytes in the test's directory.
  std::string file(const std::string& bytes, const std::string& name = "bundle.tar.gz") {
    const std::string path = dir_.path() + "/" + name;
    // The temporary ofstream is flushed and closed at the end of this statement, before the path
    // is returned; a second call with the same name overwrites the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  errs::Error ensure(const std::string& bytes, const callctx::Context& ctx = {},
                     const std::string& station = "") {
    // A fresh inputStore on each call, so nothing carries over between ensure calls but the fake's
    // and the clock's state.
    return store().ensure(ctx, sha256Hex(bytes), "bundle.tar.gz", file(bytes),
                          static_cast<int64_t>(bytes.size()), station);
  }

  // The store's requests, with the file's digest written as <sha>.
  Lines requests(const std::string& bytes) const {
    Lines out;
    const std::string sha = sha256Hex(bytes);
    for (std::string r : fake_.requests()) {
      // Only the first occurrence is replaced, since each logged request line holds the digest
      // once, in its path.
      if (size_t at = r.find(sha); at != std::string::npos) r.replace(at, sha.size(), "<sha>");
      out.push_back(r);
    }
    return out;
  }

  // fake_ is built from cloud_, so cloud_ has to be declared first: members are constructed in
  // declaration order.
  testkit::FakeCloud cloud_;
  testkit::FakeFileStore fake_{cloud_};
  testkit::QuickClock clock_;
  TempDir dir_;
  std::ostringstream progress_;
};

// Request lines as requests() gives them after the digest is replaced; "up-1" is the upload id in
// the fake's start answer.
const std::string kHead = "HEAD /api/v1/runbook-bundles/<sha>";
const std::string kStart = "POST /api/v1/runbook-bundles/<sha>/uploads";
const std::string kSign = "POST /api/v1/runbook-bundles/<sha>/uploads/up-1/parts";
const std::string kComplete = "POST /api/v1/runbook-bundles/<sha>/uploads/up-1/complete";

TEST_F(StoreTest, UploadsInPartsAndCompletes) {
  // 35 bytes in parts of 10 gives ceil(35/10) = 4 parts, the last one 5 bytes long, which the
  // lengths map below checks.
  fake_.configure([](auto& o) { o.partSize = 10; });
  const std::string bytes = pattern(35);
  ASSERT_FALSE(ensure(bytes));

  EXPECT_EQ(fake_.stored("runbook-bundles", sha256Hex(bytes)), bytes);
  EXPECT_EQ(requests(bytes), (Lines{kHead, kStart, kSign, kComplete}));
  auto puts = fake_.puts();
  ASSERT_EQ(puts.size(), 4u);
  std::map<int64_t, int64_t> lengths;
  for (const auto& p : puts) {
    lengths[p.part] = p.length;
    // A signed address carries its own authority, and nothing of ours.
    EXPECT_EQ(p.authorization, "");
    EXPECT_EQ(p.orgOverride, "");
    EXPECT_EQ(p.contentType, "");
  }
  EXPECT_EQ(lengths, (std::map<int64_t, int64_t>{{1, 10}, {2, 10}, {3, 10}, {4, 5}}));
  // httpRequests holds only the API requests, not the signed PUTs, so each one here must carry the
  // token and the override.
  for (const auto& r : cloud_.httpRequests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.path;
    EXPECT_EQ(r.header("X-Tavrik-Org-Override"), "org-2") << r.path;
    if (r.method == "POST") {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << r.path;
    }
  }
  const auto all = cloud_.httpRequests();
  // In order: [0] HEAD, [1] start with filename and size, [2] sign listing the parts to send, [3]
  // complete with the size again.
  EXPECT_EQ(all[1].body, R"({"filename":"bundle.tar.gz","size":35})");
  EXPECT_EQ(all[2].body, R"({"part_numbers":[1,2,3,4]})");
  EXPECT_EQ(all[3].body, R"({"size":35})");
  EXPECT_EQ(linesOf(progress_.str()).back(), "  bundle.tar.gz: sending 100% (35 B of 35 B)");
}

TEST_F(StoreTest, WhatTheHeadSays) {
  const std::string bytes = pattern(20);
  const std::string sha = sha256Hex(bytes);
  // held preloads the file; err "" means success, and then the stored bytes are compared. A HEAD
  // with a matching length or with no length ends the work, but a length of 7 for a 20-byte file
  // is not taken as held, so a start request follows and its answer reports that the file exists.
  struct Case {
    std::string name;
    bool held;
    std::function<void(testkit::FileStoreOptions&)> options;
    Lines requests;
    std::string err;
  } cases[] = {
      {"held with its length", true, [](auto&) {}, {kHead}},
      {"held without a length", true, [](auto& o) { o.headWithoutLength = true; }, {kHead}},
      {"held with another length: the start answer says it exists",
       true,
       [](auto& o) { o.headLength = 7; },
       {kHead, kStart}},
      {"not held", false, [](auto&) {}, {kHead, kStart, kSign, kComplete}},
      {"no store", false, [](auto& o) { o.headStatus = 503; }, {kHead}, kNoStore},
      {"another status",
       false,
       [](auto& o) { o.headStatus = 500; },
       {kHead},
       "check whether the file is stored: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeCloud cloud;
    testkit::FakeFileStore fake(cloud);
    fake.configure(c.options);
    if (c.held) fake.hold("runbook-bundles", sha, bytes);
    // The server is given here as a bare address with no scheme or path, while store() adds both;
    // requests go over https either way.
    inputStore s("runbook-bundles", Credential{cloud.address(), "tok", {}}, clock_, &progress_);
    errs::Error err = s.ensure({}, sha, "bundle.tar.gz", file(bytes), 20, "");
    EXPECT_EQ(err ? err.text() : "", c.err);
    Lines got;
    for (std::string r : fake.requests())
      got.push_back(r.replace(r.find(sha), sha.size(), "<sha>"));
    EXPECT_EQ(got, c.requests);
    if (c.err.empty()) {
      EXPECT_EQ(fake.stored("runbook-bundles", sha), bytes);
    }
  }
}

TEST_F(StoreTest, ResumingAnUpload) {
  fake_.configure([](auto& o) { o.partSize = 10; });
  const std::string bytes = pattern(40);
  const std::string sha = sha256Hex(bytes);
  // begin leaves an upload of 40 bytes whose parts 1 and 2 are already stored, so ensure must send
  // only parts 3 and 4.
  fake_.begin("runbook-bundles", sha, 40, {{1, bytes.substr(0, 10)}, {2, bytes.substr(10, 10)}});
  ASSERT_FALSE(ensure(bytes));
  EXPECT_EQ(fake_.stored("runbook-bundles", sha), bytes);
  EXPECT_EQ(cloud_.httpRequests().at(2).body, R"({"part_numbers":[3,4]})");
  // After part 3, 30 of 40 is 75%, a new tenth, so one line is printed, and part 4 brings 100%.
  EXPECT_EQ(linesOf(progress_.str()),
            (Lines{"  bundle.tar.gz: resuming, 2 of 4 parts already stored",
                   // Half was there: the first line comes with the next part.
                   "  bundle.tar.gz: sending 75% (30 B of 40 B)",
                   "  bundle.tar.gz: sending 100% (40 B of 40 B)"}));
}

TEST_F(StoreTest, EveryPartStoredAlready) {
  fake_.configure([](auto& o) { o.partSize = 10; });
  const std::string bytes = pattern(20);
  const std::string sha = sha256Hex(bytes);
  fake_.begin("runbook-bundles", sha, 20, {{1, bytes.substr(0, 10)}, {2, bytes.substr(10)}});
  ASSERT_FALSE(ensure(bytes));
  // With every part already stored, the sign request is skipped and complete follows start; no PUT
  // is made and no sending line appears.
  EXPECT_EQ(requests(bytes), (Lines{kHead, kStart, kComplete}));
  EXPECT_TRUE(fake_.puts().empty());
  EXPECT_EQ(progress_.str(), "  bundle.tar.gz: resuming, 2 of 2 parts already stored\n");
}

TEST_F(StoreTest, StartAnswers) {
  const std::string bytes = pattern(35);
  // answer replaces the fake's start response. The part layout must cover the file: 5 × 4 = 20
  // bytes falls short of 35, and parts of 0 bytes cover nothing, so both are refused before any
  // sign request.
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;  // "" for the fake's own
    Lines requests;
    std::string err;
  } cases[] = {
      {"stored meanwhile", bytes, R"({"exists":true})", {kHead, kStart}},
      {"an empty file has no parts", "", "", {kHead, kStart, kComplete}},
      {"parts that do not cover the file",
       bytes,
       R"({"upload_id":"up-1","part_size":4,"part_count":5})",
       {kHead, kStart},
       "the store answered an upload of 5 parts of 4 bytes for a file of 35 bytes"},
      {"parts of no size",
       bytes,
       R"({"upload_id":"up-1","part_size":0,"part_count":3})",
       {kHead, kStart},
       "the store answered an upload of 3 parts of 0 bytes for a file of 35 bytes"},
      {"an answer that is not JSON",
       bytes,
       "<html>",
       {kHead, kStart},
       "cannot read the store's answer: not JSON"},
      {"a field of the wrong type",
       bytes,
       R"({"exists":"yes"})",
       {kHead, kStart},
       "cannot read the store's answer: \"exists\" has the wrong type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeCloud cloud;
    testkit::FakeFileStore fake(cloud);
    fake.configure([&](auto& o) { o.startAnswer = c.answer; });
    inputStore s("runbook-bundles", Credential{cloud.address(), "tok", {}}, clock_, nullptr);
    const std::string sha = sha256Hex(c.bytes);
    errs::Error err =
        s.ensure({}, sha, "bundle.tar.gz", file(c.bytes), static_cast<int64_t>(c.bytes.size()), "");
    EXPECT_EQ(err ? err.text() : "", c.err);
    Lines got;
    for (std::string r : fake.requests())
      got.push_back(r.replace(r.find(sha), sha.size(), "<sha>"));
    EXPECT_EQ(got, c.requests);
    // No case sends a part: the empty file goes straight from start to complete, and every other
    // case stops at the start answer.
    EXPECT_TRUE(fake.puts().empty());
  }
}

TEST_F(StoreTest, ErrorAnswers) {
  struct Case {
    std::string name;
    std::function<void(testkit::FileStoreOptions&)> options;
    std::string err;
  } cases[] = {
      {"the store's own words",
       [](auto& o) {
         // errorOn names the request that fails (start, sign or complete); the JSON body's error
         // field is shown as it is, and its other fields are ignored.
         o.errorOn = "start";
         o.errorStatus = 413;
         o.errorBody = R"({"error":"the bundle is larger than 2 GiB","code":7})";
       },
       "the bundle is larger than 2 GiB"},
      {"an answer that is not JSON",
       [](auto& o) {
         // A body that is not JSON, like an empty error field below, falls back to "HTTP
         // <status>".
         o.errorOn = "sign";
         o.errorStatus = 502;
         o.errorBody = "<html>Bad Gateway</html>";
       },
       "HTTP 502"},
      {"an empty error",
       [](auto& o) {
         o.errorOn = "complete";
         o.errorStatus = 409;
         o.errorBody = R"({"error":""})";
       },
       "HTTP 409"},
      {"escapes reach the terminal escaped",
       [](auto& o) {
         o.errorOn = "start";
         o.errorStatus = 400;
         // Control characters in the store's error text come back written as escapes, as the
         // expected text shows.
         o.errorBody = "{\"error\":\"bad \\u001b]0;owned\\u0007 size\"}";
       },
       "bad \\x1b]0;owned\\a size"},
      {"no store", [](auto& o) { o.unavailable = true; }, kNoStore},
      {"no store past the HEAD",
       [](auto& o) {
         o.errorOn = "start";
         // A 503 on the start request gives the same kNoStore text as one on the HEAD.
         o.errorStatus = 503;
       },
       kNoStore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeCloud cloud;
    testkit::FakeFileStore fake(cloud);
    fake.configure(c.options);
    inputStore s("runbook-bundles", Credential{cloud.address(), "tok", {}}, clock_, nullptr);
    const std::string bytes = pattern(5);
    errs::Error err = s.ensure({}, sha256Hex(bytes), "bundle.tar.gz", file(bytes), 5, "");
    EXPECT_EQ(err ? err.text() : "", c.err);
  }
}

TEST_F(StoreTest, APartRetried) {
  struct Case {
    std::string name;
    std::function<void(testkit::FileStoreOptions&)> options;
    std::string err;
    // waits lists the sleeps QuickClock records, doubling from 500ms after each refusal;
    // putsOfPart2 counts the PUT attempts of part 2.
    std::vector<std::chrono::nanoseconds> waits;
    int putsOfPart2;
  } cases[] = {
      {"refused four times",
       [](auto& o) { o.putStatus = [](int64_t part, int) { return part == 2 ? 500 : 0; }; },
       "part 2: the store answered 500",
       {500ms, 1s, 2s, 4s},
       4},
      {"refused twice",
       [](auto& o) {
         o.putStatus = [](int64_t part, int attempt) {
           return part == 2 && attempt <= 2 ? 503 : 0;
         };
       },
       "",
       {500ms, 1s},
       3},
      {"an address that expired is signed again",
       [](auto& o) {
         o.signaturesExpire = true;
         // With expiring signatures, part 2's first PUT is refused as expired; one wait later a
         // newly signed address succeeds, which makes 2 PUTs.
         o.putStatus = [](int64_t part, int) { return part == 2 ? 0 : -1; };
       },
       "",
       {500ms},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeCloud cloud;
    testkit::FakeFileStore fake(cloud);
    // A clock per case, so sleeps() lists only this case's waits.
    testkit::QuickClock clock;
    fake.configure([&](auto& o) {
      o.partSize = 10;
      c.options(o);
    });
    inputStore s("runbook-bundles", Credential{cloud.address(), "tok", {}}, clock, nullptr);
    // The file has two parts and the store holds the first: only the second is sent.
    const std::string bytes = pattern(20);
    const std::string sha = sha256Hex(bytes);
    fake.begin("runbook-bundles", sha, 20, {{1, bytes.substr(0, 10)}});
    errs::Error err = s.ensure({}, sha, "bundle.tar.gz", file(bytes), 20, "");
    EXPECT_EQ(err ? err.text() : "", c.err);
    EXPECT_EQ(clock.sleeps(), c.waits);
    int puts = 0;
    for (const auto& p : fake.puts()) puts += p.part == 2;
    EXPECT_EQ(puts, c.putsOfPart2);
    if (c.err.empty()) {
      EXPECT_EQ(fake.stored("runbook-bundles", sha), bytes);
    }
  }
}

// Opens the fake's gate on every way out of a test, before the upload is
// waited for.
struct OpenTheGate {
  testkit::FakeFileStore& store;
  // Ungating and then letting go of kMaxSenders held parts frees every sender blocked in the fake,
  // so the async ensure can finish. This object is declared after the std::async future so it is
  // destroyed first, and the future's destructor, which blocks, never waits on a gate that stays
  // closed.
  ~OpenTheGate() {
    store.configure([](auto& o) { o.gated = false; });
    store.letGo(kMaxSenders);
  }
};

// The store holds every part until the test lets it go: four are sent at
// once, and each one answered makes room for exactly one more.
TEST_F(StoreTest, AtMostFourPartsAtOnce) {
  fake_.configure([](auto& o) {
    o.partSize = 10;
    o.gated = true;
  });
  // 100 bytes in parts of 10 gives 10 parts, of which only 4 may be in flight at once.
  const std::string bytes = pattern(100);
  auto sent = std::async(std::launch::async, [&] { return ensure(bytes); });
  OpenTheGate open{fake_};
  ASSERT_TRUE(fake_.waitForHeld(kMaxSenders));
  // A fifth held part must not appear within 100ms while four are held.
  EXPECT_FALSE(fake_.waitForHeld(kMaxSenders + 1, 100ms));
  // Each pass waits for min(left, 4) held parts and frees one: with 10 left, 4 are held, and when
  // 3 are left only 3 remain to hold.
  for (int left = 10; left > 0; --left) {
    ASSERT_TRUE(fake_.waitForHeld(std::min(left, kMaxSenders))) << left << " parts left";
    fake_.letGo(1);
  }
  ASSERT_FALSE(sent.get());
  EXPECT_EQ(fake_.stored("runbook-bundles", sha256Hex(bytes)), bytes);
  EXPECT_EQ(fake_.puts().size(), 10u);
  EXPECT_EQ(fake_.maxInFlight(), kMaxSenders);
}

// A signing answer for many parts is far longer than an error answer.
TEST_F(StoreTest, ManySmallParts) {
  // 300 parts of 1 byte each; without a gate, maxInFlight can stay below 4, hence LE.
  fake_.configure([](auto& o) { o.partSize = 1; });
  const std::string bytes = pattern(300);
  ASSERT_FALSE(ensure(bytes));
  EXPECT_EQ(fake_.stored("runbook-bundles", sha256Hex(bytes)), bytes);
  EXPECT_EQ(fake_.puts().size(), 300u);
  EXPECT_LE(fake_.maxInFlight(), kMaxSenders);
  const Lines progress = linesOf(progress_.str());
  // One line per tenth reached: 300 single-byte steps still print only 10 lines.
  EXPECT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress.back(), "  bundle.tar.gz: sending 100% (300 B of 300 B)");
}

// The first failure stops the parts in flight and the ones not handed out.
TEST_F(StoreTest, TheFirstFailureStopsTheRest) {
  fake_.configure([](auto& o) {
    o.partSize = 10;
    o.putStatus = [](int64_t part, int) { return part == 1 ? 500 : 0; };
    o.block = [](int64_t part) { return part != 1; };
    o.gated = true;  // part 1's first answer waits until the others are held
  });
  const std::string bytes = pattern(100);
  auto sent = std::async(std::launch::async, [&] { return ensure(bytes); });
  OpenTheGate open{fake_};
  // Part 1 is held at the gate, and waiting until 4 are in flight ensures parts 2–4 are blocked
  // too before part 1 gets its 500.
  ASSERT_TRUE(fake_.waitForHeld(1));
  ASSERT_TRUE(testkit::eventually([&] { return fake_.inFlight() == kMaxSenders; }));
  fake_.configure([](auto& o) { o.gated = false; });
  fake_.letGo(1);
  errs::Error err = sent.get();
  EXPECT_EQ(fake_.inFlight(), kMaxSenders - 1) << "the parts held were waited for";
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "part 1: the store answered 500");
  std::set<int64_t> parts;
  for (const auto& p : fake_.puts()) parts.insert(p.part);
  // Only parts 1–4 were ever sent, and parts 5–10 were never handed out; with no complete request,
  // nothing is stored.
  EXPECT_EQ(parts, (std::set<int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(fake_.stored("runbook-bundles", sha256Hex(bytes)));
}

TEST_F(StoreTest, CancellingStops) {
  fake_.configure([](auto& o) {
    o.partSize = 10;
    o.block = [](int64_t) { return true; };
  });
  auto [ctx, cancel] = callctx::Context().withCancel();
  // Polls until the four senders have each started a PUT, then cancels while all of them are
  // blocked.
  std::thread canceller([this, cancel = cancel] {
    while (fake_.puts().size() < 4) std::this_thread::sleep_for(1ms);
    cancel();
  });
  errs::Error err = ensure(pattern(100), ctx);
  canceller.join();
  EXPECT_EQ(fake_.inFlight(), kMaxSenders) << "the parts held were waited for";
  ASSERT_TRUE(err);
  // The error names a part and carries the cancellation, and no PUT is made after the first four.
  EXPECT_EQ(err.text().substr(0, 5), "part ");
  EXPECT_NE(err.text().find("context canceled"), std::string::npos) << err.text();
  EXPECT_EQ(fake_.puts().size(), 4u);
}

TEST_F(StoreTest, StationAddresses) {
  inputStore s = store("runbook-inputs");
  // The station id is form-encoded in the query: a space becomes '+', '/' becomes %2F, and the
  // UTF-8 bytes of ä are percent-encoded.
  EXPECT_EQ(s.address("abc", "/uploads", "st 1/ä"),
            "https://" + cloud_.address() +
                "/api/v1/runbook-inputs/abc/uploads?appliance_id=st+1%2F%C3%A4");
  // Without a suffix or a station, the address ends at the digest with no '?'.
  EXPECT_EQ(s.address("abc", "", ""), "https://" + cloud_.address() + "/api/v1/runbook-inputs/abc");

  const std::string bytes = pattern(5);
  ASSERT_FALSE(s.ensure({}, sha256Hex(bytes), "fw.bin", file(bytes), 5, "st 1"));
  // Each API request carries appliance_id once, decoded back to the station id as given.
  for (const auto& r : cloud_.httpRequests()) {
    EXPECT_EQ(r.params.count("appliance_id"), 1u) << r.path;
    EXPECT_EQ(r.params.find("appliance_id")->second, "st 1") << r.path;
  }
  EXPECT_EQ(fake_.stored("runbook-inputs", sha256Hex(bytes)), bytes);
}

// What the store answers never steers our requests or leaks a signature.
TEST_F(StoreTest, StoreAnswersAreNotTrusted) {
  const std::string bytes = pattern(5);
  const std::string sha = sha256Hex(bytes);
  {
    SCOPED_TRACE("an upload id that climbs");
    testkit::FakeCloud cloud;
    testkit::FakeFileStore fake(cloud);
    fake.configure([](auto& o) {
      o.startAnswer = R"({"upload_id":"../../../x?y=1","part_size":5,"part_count":1})";
    });
    inputStore s("runbook-bundles", Credential{cloud.address(), "tok", {}}, clock_, nullptr);
    errs::Error err = s.ensure({}, sha, "b", file(bytes), 5, "");
    ASSERT_TRUE(err);
    const auto reqs = cloud.httpRequests();
    ASSERT_EQ(reqs.size(), 3u);
    // The id lands in the sign path as given: no dot segments are resolved and its '?' starts no
    // query (params is empty), and ensure still fails.
    EXPECT_EQ(reqs[2].path, "/api/v1/runbook-bundles/" + sha + "/uploads/../../../x?y=1/parts");
    EXPECT_TRUE(reqs[2].params.empty());
  }
  {
    SCOPED_TRACE("an address that is not https");
    testkit::FakeCloud cloud;
    testkit::FakeFileStore fake(cloud);
    fake.configure([](auto& o) {
      o.rewriteSigned = [](const std::string& url) { return "http" + url.substr(5); };
    });
    inputStore s("runbook-bundles", Credential{cloud.address(), "tok", {}}, clock_, nullptr);
    errs::Error err = s.ensure({}, sha, "b", file(bytes), 5, "");
    ASSERT_TRUE(err);
    // A signed address that is not https is refused before any PUT is made.
    EXPECT_EQ(err.text(), "part 1: the store signed an address that is not https://");
    EXPECT_TRUE(fake.puts().empty());
  }
  {
    SCOPED_TRACE("a signature is not shown");
    testkit::FakeCloud cloud;
    testkit::FakeFileStore fake(cloud);
    fake.configure([](auto& o) {
      o.rewriteSigned = [](const std::string&) {
        return std::string("https://127.0.0.1:1/parts/up-1/1?X-Amz-Signature=SECRET");
      };
    });
    testkit::QuickClock clock;
    inputStore s("runbook-bundles", Credential{cloud.address(), "tok", {}}, clock, nullptr);
    errs::Error err = s.ensure({}, sha, "b", file(bytes), 5, "");
    ASSERT_TRUE(err);
    // Port 1 refuses the connection; the error shows the signed address without its query, so the
    // signature never reaches the text.
    EXPECT_EQ(err.text().rfind("part 1: Put \"https://127.0.0.1:1/parts/up-1/1\": ", 0), 0u)
        << err.text();
    EXPECT_EQ(err.text().find("SECRET"), std::string::npos);
  }
  {
    SCOPED_TRACE("a credential that would break the request");
    // A token holding CR LF is refused before any request goes out, so the fixture's cloud_ logs
    // nothing.
    inputStore s("runbook-bundles", Credential{cloud_.address(), "tok\r\nX-Evil: 1", {}}, clock_,
                 nullptr);
    errs::Error err = s.ensure({}, sha, "b", file(bytes), 5, "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("the credential cannot be sent: ", 0), 0u) << err.text();
    EXPECT_TRUE(cloud_.httpRequests().empty());
  }
}

TEST_F(StoreTest, StoreAllNamesTheInput) {
  fake_.configure([](auto& o) {
    o.errorOn = "start";
    o.errorStatus = 403;
    o.errorBody = R"({"error":"not yours"})";
  });
  const std::string a = pattern(3);
  // Input A is held, so its HEAD ends its work; B reaches the start request, which fails with 403,
  // and the error names B by its key.
  fake_.hold("runbook-inputs", sha256Hex(a), a);
  const std::string b = pattern(4);
  inputStore s = store("runbook-inputs");
  errs::Error err = s.storeAll({},
                               {{"A", file(a, "a.bin"), "a.bin", sha256Hex(a), 3},
                                {"B", file(b, "b.bin"), "b.bin", sha256Hex(b), 4}},
                               "st");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "input B: not yours");
}

TEST(Tenths, OneLineATenth) {
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, int64_t>> calls;
    Lines want;
  } cases[] = {
      {"below a tenth", {{9, 100}}, {}},
      {"one line per tenth reached",
       {{10, 100}, {15, 100}, {19, 100}, {35, 100}, {100, 100}},
       {"  f: sending 10% (10 B of 100 B)", "  f: sending 35% (35 B of 100 B)",
        "  f: sending 100% (100 B of 100 B)"}},
      {"a total of zero counts as one", {{0, 0}, {1, 0}}, {"  f: sending 100% (1 B of 0 B)"}},
      {"sizes in binary units", {{1536, 2048}}, {"  f: sending 75% (1.5 KB of 2.0 KB)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    tenths t(&out, "sending ", "f");
    for (auto [done, total] : c.calls) t(done, total);
    EXPECT_EQ(linesOf(out.str()), c.want);
  }
  // Without a writer, nothing is printed and the call must still return normally.
  tenths silent(nullptr, "reading ", "f");
  silent(100, 100);

  std::ostringstream out;
  tenths hundred(&out, "sending ", "big.bin");
  for (int i = 1; i <= 100; ++i) hundred(i, 100);
  EXPECT_EQ(linesOf(out.str()).size(), 10u);
  EXPECT_EQ(linesOf(out.str()).back(), "  big.bin: sending 100% (100 B of 100 B)");
}

TEST(ProgressReader, CountsWhatIsRead) {
  std::string data = "abcdefghij";
  size_t at = 0;
  std::vector<std::pair<int64_t, int64_t>> seen;
  progressReader r(
      [&](char* buf, size_t len) -> errs::Result<size_t> {
        // Each read gives at most 4 bytes, so the 10 bytes arrive as 4, 4 and 2, and then a read
        // of 0 ends the loop.
        size_t n = std::min<size_t>({len, 4, data.size() - at});
        std::copy_n(data.data() + at, n, buf);
        at += n;
        return n;
      },
      10, [&](int64_t done, int64_t total) { seen.emplace_back(done, total); });
  char buf[8];
  while (true) {
    auto n = r.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
  }
  // done is cumulative, and the final read of 0 bytes reports nothing.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{4, 10}, {8, 10}, {10, 10}}));
}

}  // namespace
}  // namespace filestore
