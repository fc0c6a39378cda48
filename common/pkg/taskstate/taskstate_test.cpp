/*
 * Tests the task state file from outside: Load, Update, the State helpers, Time, taskStatePath and
 * Node::RecordSeries. Each file test gets a fresh folder from the TempDir fixture, writes raw text
 * at the state path, calls Load or Update, and compares error texts, file bytes and leftover names
 * exactly. The Update tests check that a failing change, encode, write or signal leaves the old
 * bytes and no temporary file, and that a path which is not a regular file is refused before a
 * lock file appears. Forked children call Load and Update on one path at the same time, and report
 * a lost update or an unreadable file through their exit status.
 */
#include "common/pkg/taskstate/taskstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/pkg/fd/fd.h"
#include "testing/held_write.h"

namespace taskstate {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Each test gets its own folder under the system temporary directory, so names left beside the
// state file can be counted; TearDown removes the folder and everything in it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X characters in place, so the template must be a writable buffer;
    // if no folder can be made, the ASSERT stops the test.
    std::string tmpl = (fs::temp_directory_path() / "taskstate-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "task.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file is truncated and written in binary mode, so the bytes on disk are exactly those of
  // text; an empty string leaves an empty file.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // Returns the whole file as bytes, or an empty string when the file is missing.
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the folder other than the state file and its lock.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      // The lock file stays after Update, so only other names, such as a leftover temporary file,
      // count as strays.
      if (name != "task.json" && name != "task.json.lock") out.push_back(name);
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
};

using LoadTest = TempDir;

// A missing file must give the default State, with no open node run, and must not create the file.
TEST_F(LoadTest, MissingOrEmptyFileIsEmptyState) {
  auto missing = Load(path_);
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_EQ(*missing, State{});
  EXPECT_EQ(missing->Innermost(), nullptr);
  EXPECT_FALSE(fs::exists(path_));  // reading creates nothing

  write("");
  auto empty = Load(path_);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(*empty, State{});
}

// Each case gives a malformed file. The error must begin with the parse prefix and the path, then
// name the bad field by its JSON path, such as open[0].started_at.
TEST_F(LoadTest, BadContentNamesFileAndParserError) {
  struct Case {
    const char* name;
    std::string text;
    std::string detail;  // expected after the file name
  };
  const Case cases[] = {
      {"not json", "not-json", "parse error"},
      {"truncated", R"({"emitter_id":"e","count":)", "parse error"},
      {"count as text", R"({"count":"3"})", "count: expected an integer, found a string"},
      {"fractional count", R"({"count":1.5})", "count: 1.5 is not a 64-bit integer"},
      {"bad time", R"({"open":[{"id":"a","started_at":"yesterday"}]})",
       R"(open[0].started_at: "yesterday" is not an RFC 3339 time)"},
      {"time without zone", R"({"open":[{"started_at":"2024-05-01T10:00:00"}]})",
       "is not an RFC 3339 time"},
      {"impossible date", R"({"open":[{"started_at":"2024-02-30T10:00:00Z"}]})",
       "is not an RFC 3339 time"},
      {"plan not an object", R"({"plan":[1]})", "plan: expected an object, found an array"},
      {"outcome not an object", R"({"top":{"a":"pass"}})",
       R"(top["a"]: expected an object, found a string)"},
      {"limit not a number", R"({"open":[{"monitors":{"v":{"lower":"1"}}}]})",
       R"(open[0].monitors["v"].lower: expected a number, found a string)"},
  };
  // write truncates, so each case starts from its own text only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto got = Load(path_);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().text(), StartsWith("taskstate: parse " + path_ + ": "));
    EXPECT_THAT(got.error().text(), HasSubstr(c.detail));
  }
}

// A file up to the limit is read; one byte more is refused, by Load and
// Update alike, and not rewritten.
TEST_F(LoadTest, FilePastTheLimitIsRefused) {
  // 16 << 20 is 16777216 bytes, the 16 MiB named in the error.
  constexpr size_t kLimit = size_t{16} << 20;
  std::string text = R"({"emitter_id":"e","count":1})";
  // Trailing spaces keep the JSON valid, so only the length decides: the 28-byte document is
  // padded to exactly kLimit bytes and still loads.
  text.resize(kLimit, ' ');
  write(text);
  auto atLimit = Load(path_);
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().text();
  EXPECT_EQ(atLimit->Count, 1);

  // One more space makes kLimit + 1 bytes, just past the limit.
  write(text + " ");
  const std::string want = "taskstate: read: " + path_ + " is longer than 16 MiB";
  auto past = Load(path_);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text(), want);
  bool called = false;
  // Update must refuse the file before running change, and the size check below shows the file was
  // not rewritten.
  auto err = Update(path_, [&](State&) {
    called = true;
    return errs::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), want);
  EXPECT_FALSE(called);
  EXPECT_EQ(fs::file_size(path_), kLimit + 1);
}

// The text has an unknown "extra" key, a null plan_fixed and two "count" keys (7, then 8), and it
// must still load.
TEST_F(LoadTest, ReadsOwnFormatAndIgnoresUnknownKeys) {
  write(R"({"run_id":"r1","emitter_id":"e","count":7,"extra":{"x":1},)"
        R"("open":[{"id":"n1","key":"k","name":"N","started_at":"2024-05-01T10:00:00.5+02:00",)"
        R"("marginal":true,"monitors":{"v":{"id":"m","lower":0}}}],)"
        R"("attempts":{"k":2},"top":{"a":{"result":"pass"}},"plan_fixed":null,"count":8})");
  auto got = Load(path_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->RunID, "r1");
  EXPECT_EQ(got->Count, 8);  // the later of two keys wins
  ASSERT_EQ(got->Open.size(), 1u);
  const Node& n = got->Open[0];
  EXPECT_TRUE(n.Marginal);
  // +02:00 is 2 × 3600 = 7200 seconds east of UTC; local 10:00 minus two hours is the 08:00 UTC
  // instant held in seconds.
  EXPECT_EQ(n.StartedAt.offset, 7200);
  EXPECT_EQ(n.StartedAt.nanos, 500000000);
  EXPECT_EQ(n.StartedAt.seconds, 1714550400);  // 08:00 UTC
  ASSERT_EQ(n.Monitors.count("v"), 1u);
  // A written lower of 0 stays set to 0, and the missing upper stays unset.
  EXPECT_EQ(n.Monitors.at("v").Lower, std::optional<double>(0));
  EXPECT_EQ(n.Monitors.at("v").Upper, std::nullopt);
  EXPECT_EQ(got->Attempts.at("k"), 2);
  EXPECT_EQ(got->Top.at("a").Result, "pass");
}

// A symbolic link at the state path must be refused by Load and by Update; afterwards the target's
// content shows it was never rewritten.
TEST_F(LoadTest, SymlinkAtPathRefused) {
  std::string target = (dir_ / "elsewhere.json").string();
  std::ofstream(target) << R"({"emitter_id":"planted","count":1})";
  fs::create_symlink(target, path_);

  auto loaded = Load(path_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().text(), StartsWith("taskstate: open: open " + path_ + ": "));

  auto err = Update(path_, [](State& s) {
    s.Count = 99;
    return errs::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("taskstate: open: "));
  EXPECT_TRUE(fs::is_symlink(path_));
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, R"({"emitter_id":"planted","count":1})");

  // A symbolic link in place of the lock is refused as well.
  fs::remove(path_);
  fs::remove(path_ + ".lock");
  fs::create_symlink(target, path_ + ".lock");
  err = Update(path_, [](State&) { return errs::Error(); });
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("taskstate: open: open " + path_ + ".lock: "));
}

TEST_F(LoadTest, FileOfAnotherUserRefused) {
  // Only root can give a file to another user, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  write(R"({"emitter_id":"planted","count":1,"open":[{"id":"theirs"}]})");
  // The file's owner now differs from the test's effective uid, and the message must quote that
  // uid.
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  auto loaded = Load(path_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(),
            "taskstate: open: open " + path_ + ": owned by another user (uid 65534)");
  auto err = Update(path_, [](State&) { return errs::Error(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "taskstate: open: open " + path_ + ": owned by another user (uid 65534)");
}

// A directory at the path cannot be opened as the state file.
TEST_F(LoadTest, DirectoryAtPathIsNotRead) {
  fs::create_directory(path_);
  auto got = Load(path_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().text(), StartsWith("taskstate: open: "));
}

using UpdateTest = TempDir;

// A path that cannot be the state file is refused before anything is made
// beside it: no lock file, and the change never runs.
TEST_F(UpdateTest, RefusedPathGetsNoLockFile) {
  // The paths to refuse are directories (the fixture's path and /), a FIFO, /dev/null and a
  // dangling symbolic link whose target is never made.
  const std::string fifo = (dir_ / "fifo.json").string();
  const std::string link = (dir_ / "link.json").string();
  ASSERT_TRUE(fs::create_directory(path_));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(dir_ / "elsewhere.json", link);
  const std::pair<std::string, std::string> cases[] = {
      {path_, "is a directory"},
      {"/", "is a directory"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {link, "too many levels of symbolic links"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    const std::string lock = path + ".lock";
    // "/" and "/dev/null" lie outside the folder and may already have a lock beside them, so only
    // a lock that appears during the call counts. symlink_status also counts a dangling link.
    const bool lockedBefore = fs::exists(fs::symlink_status(lock));
    bool called = false;
    auto err = Update(path, [&](State&) {
      called = true;
      return errs::Error();
    });
    const bool made = !lockedBefore && fs::exists(fs::symlink_status(lock));
    if (made) fs::remove(lock);  // "/.lock" and "/dev/null.lock" lie outside the test's folder
    EXPECT_FALSE(made) << lock;
    EXPECT_EQ(err.text(), "taskstate: open: open " + path + ": " + reason);
    EXPECT_FALSE(called);
  }
  // The refused paths stay as they were.
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// On a missing path, Update creates the state file and its lock, both with mode 0600, and leaves
// no temporary file.
TEST_F(UpdateTest, CreatesPrivateFileAndRoundTrips) {
  Node n;
  n.ID = "n1";
  n.Key = "flash";
  n.Name = "Flash";
  // Time::now records the local offset and the nanoseconds, so the Node equality below checks that
  // both survive a write and a read.
  n.StartedAt = Time::now();
  auto err = Update(path_, [&](State& s) {
    s.RunID = "run-1";
    s.Open.push_back(n);
    return errs::Error();
  });
  ASSERT_FALSE(err) << err.text();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((path_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(strays().empty());

  auto loaded = Load(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_NE(loaded->Innermost(), nullptr);
  EXPECT_EQ(loaded->Innermost()->ID, "n1");
  EXPECT_EQ(loaded->Open[0], n);
}

// seen.Count is set to -1 so that the copy made inside change can be seen. The empty file must
// reach change as State{}.
TEST_F(UpdateTest, EmptyFileReadsAsEmptyState) {
  write("");
  State seen;
  seen.Count = -1;
  auto err = Update(path_, [&](State& s) {
    seen = s;
    return errs::Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(seen, State{});
  // The rewrite of an empty state writes emitter_id and count even when empty or zero, and leaves
  // out run_id and the empty collections.
  EXPECT_EQ(read(), R"({"emitter_id":"","count":0})");
}

// Each case starts from this file and expects the same bytes back afterwards.
TEST_F(UpdateTest, FailuresLeaveFileByteForByte) {
  // Written by hand, not in the canonical form, so a rewrite would show.
  const std::string original = "{ \"count\" : 3, \"emitter_id\" : \"e\" }\n";
  struct Case {
    const char* name;
    std::function<errs::Error(State&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"change fails",
       [](State& s) {
         // The state is changed before the error, yet nothing may reach disk, and the change's
         // error comes back as is, with no prefix.
         s.Count = 100;
         s.Open.emplace_back();
         return errs::New("the plan cannot change once a node run has closed");
       },
       "the plan cannot change once a node run has closed"},
      {"encode fails",
       [](State& s) {
         Node n;
         Monitor m;
         // JSON has no NaN, so encoding fails after change has succeeded.
         m.Upper = std::nan("");
         n.Monitors["v"] = m;
         s.Open.push_back(n);
         return errs::Error();
       },
       "taskstate: encode: cannot write NaN as a JSON number"},
      {"time out of range",
       [](State& s) {
         // An RFC 3339 time has a four-digit year, so this instant cannot be written, and the
         // whole rewrite is abandoned.
         Node n;
         n.StartedAt.seconds = 253402300800;  // 10000-01-01
         s.Open.push_back(n);
         return errs::Error();
       },
       "taskstate: encode: cannot write a time in the year 10000 (years 0 to 9999 only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(original);
    auto err = Update(path_, c.change);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(read(), original);
    EXPECT_TRUE(strays().empty());
  }

  // A file that does not parse is returned unchanged and not rewritten.
  write("not-json");
  // A file that does not parse is refused before change runs.
  bool called = false;
  auto err = Update(path_, [&](State&) {
    called = true;
    return errs::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("taskstate: parse " + path_ + ": "));
  EXPECT_FALSE(called);
  EXPECT_EQ(read(), "not-json");
}

TEST_F(UpdateTest, FailedWriteKeepsOldContent) {
  const std::string original = R"({"emitter_id":"e","count":3})";
  write(original);
  // A child whose files may not grow past a few bytes: the rewrite fails.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with an error instead of killing the
  // child. The 8-byte limit binds only the child, and exit codes 1 to 3 tell the parent which
  // check failed.
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit small{8, 8};
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(3);
    auto err = Update(path_, [](State& s) {
      s.RunID = "a run id long enough to pass the limit";
      return errs::Error();
    });
    if (!err) _exit(1);
    // rfind at position 0 is a prefix test: the failed write names a temporary file whose name is
    // the state path followed by ".tmp-".
    if (err.text().rfind("taskstate: write: write " + path_ + ".tmp-", 0) != 0) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The parent sees the old content and no leftover temporary file.
  EXPECT_EQ(read(), original);
  EXPECT_TRUE(strays().empty());
}

// A child held inside the rewrite's write ends by SIGTERM or SIGHUP: the
// temporary file it was writing goes with it and the state file stays.
TEST_F(UpdateTest, ASignalDuringTheRewriteLeavesNoTemporaryFile) {
  const std::string original = R"({"emitter_id":"e","count":3})";
  // Each signal runs against a fresh copy of the original file.
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    write(original);
    // The child's error is dropped with (void) because the child is killed before Update returns.
    testkit::HeldWrite child([&] {
      (void)Update(path_, [](State& s) {
        s.RunID = "a run id long enough to pass the limit";
        return errs::Error();
      });
    });
    ASSERT_TRUE(child.held()) << "the child never reached the write";
    // While the write is held, exactly one stray (the temporary file) exists, so the empty list
    // expected after the signal shows that it was removed.
    EXPECT_EQ(strays().size(), 1u) << "no temporary file while the write is held";
    // The value returned is the child's wait status, read with WIFSIGNALED and WTERMSIG.
    const int status = child.signal(sig);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(read(), original);
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
}

// The whole state is written once, and the bytes are compared with a fixed expected text covering
// key order, omission of empty fields, map ordering, escaping and number and time formats.
TEST_F(UpdateTest, EncodesFullStateExactly) {
  State s;
  s.RunID = "run<1>&";
  s.EmitterID = "em";
  s.Count = 42;
  Node outer;
  outer.ID = "n1";
  outer.Key = "flash";
  outer.Series = std::string("flash\0slot=a", 12);
  outer.Kind = "task";
  outer.Name = "Flash \"a\"\n\x01\xff\u2028é";
  outer.StartedAt.seconds = 1714550400;  // 2024-05-01T08:00:00Z
  outer.StartedAt.nanos = 120000000;
  // An offset of -4:30 turns 08:00 UTC into 03:30 local, and 120000000 ns is written as .12 with
  // trailing zeros dropped.
  outer.StartedAt.offset = -(4 * 3600 + 30 * 60);
  outer.DataCount = 2;
  outer.FailedObservations = {"vbat", "i<max"};
  outer.Marginal = true;
  outer.Children["z"] = {"fail", false};
  outer.Children["b"] = {"pass", true};
  // The fields are ID, Unit, Lower and Upper. Unset limits and an empty unit are left out, while a
  // lower of 0 is written as 0.
  Monitor zero{"m1", "V", 0.0, std::nullopt};
  Monitor wide{"m2", "", -1e-7, 1e21};
  Monitor bare{"m3", "", std::nullopt, std::nullopt};
  outer.Monitors["vbus"] = zero;
  outer.Monitors["amps"] = wide;
  outer.Monitors["temp"] = bare;
  Node inner;
  inner.ID = "n2";
  inner.Parent = "n1";
  inner.Key = "k";
  inner.Name = "";
  inner.StartedAt.seconds = 1714550400;
  inner.StartedAt.offset = 0;
  s.Open = {outer, inner};
  // std::map orders keys bytewise, so "B" (0x42) comes before "b", which comes before "flash".
  s.Attempts = {{"flash", 2}, {"b", 1}, {"B", 3}};
  // The plan is written in its own key order; 1e21 becomes 1e+21, and its strings are escaped like
  // the rest.
  s.Plan = nlohmann::ordered_json::parse(
      R"({"version":1,"nodes":[{"key":"a","limit":0.000001,"big":1e21,"x":"<&>"}],"a":null})");
  s.PlanFixed = true;
  s.Top["top2"] = {"skip", false};
  s.Top["top1"] = {"pass", false};

  ASSERT_FALSE(Update(path_, [&](State& st) {
    st = s;
    return errs::Error();
  }));
  // Children and monitors come out sorted by key (b before z; amps, temp, vbus). The inner node
  // keeps "name":"" and its parent, and leaves out its zero data_count and empty kind.
  const std::string want =
      R"({"run_id":"run\u003c1\u003e\u0026","emitter_id":"em","count":42,"open":[)"
      R"({"id":"n1","key":"flash","series":"flash\u0000slot=a","kind":"task",)"
      R"("name":"Flash \"a\"\n\u0001\ufffd\u2028é",)"
      R"("started_at":"2024-05-01T03:30:00.12-04:30","data_count":2,)"
      R"("failed_observations":["vbat","i\u003cmax"],"marginal":true,)"
      R"("children":{"b":{"result":"pass","marginal":true},"z":{"result":"fail"}},)"
      R"("monitors":{"amps":{"id":"m2","lower":-1e-7,"upper":1e+21},)"
      R"("temp":{"id":"m3"},"vbus":{"id":"m1","unit":"V","lower":0}}},)"
      R"({"id":"n2","parent":"n1","key":"k","name":"","started_at":"2024-05-01T08:00:00Z"}],)"
      R"("attempts":{"B":3,"b":1,"flash":2},)"
      R"("plan":{"version":1,"nodes":[{"key":"a","limit":0.000001,"big":1e+21,"x":"\u003c\u0026\u003e"}],"a":null},)"
      R"("plan_fixed":true,"top":{"top1":{"result":"pass"},"top2":{"result":"skip"}}})";
  EXPECT_EQ(read(), want);

  // Read back and written again, the file is the same but for the invalid
  // byte: it now reads as U+FFFD, which is written as it stands.
  auto loaded = Load(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->Open[0].StartedAt, outer.StartedAt);
  EXPECT_EQ(loaded->Open[0].Monitors, outer.Monitors);
  EXPECT_EQ(*loaded->Plan, *s.Plan);
  ASSERT_FALSE(Update(path_, [](State&) { return errs::Error(); }));
  std::string again = want;
  again.replace(again.find("\\ufffd"), 6, "\uFFFD");
  EXPECT_EQ(read(), again);
}

// Each time keeps its own offset. Fractions drop trailing zeros, digits past the ninth are cut,
// +00:00 is written as Z, and the default instant 0001-01-01 round-trips.
TEST_F(UpdateTest, TimesKeepTheirOffset) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
      {"2024-05-01T10:00:00.123456789-09:30", "2024-05-01T10:00:00.123456789-09:30"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.500+00:00", "2024-05-01T10:00:00.5Z"},
      {"2024-12-31T23:59:59.9+14:00", "2024-12-31T23:59:59.9+14:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    write(R"({"emitter_id":"","count":0,"open":[{"id":"a","key":"","name":"","started_at":")" +
          c.in + "\"}]}");
    ASSERT_FALSE(Update(path_, [](State&) { return errs::Error(); }));
    EXPECT_EQ(read(), R"({"emitter_id":"","count":0,"open":[{"id":"a","key":"","name":"",)"
                      R"("started_at":")" +
                          c.out + "\"}]}");
  }
}

TEST_F(UpdateTest, ConcurrentProcessesLoseNoUpdate) {
  constexpr int kProcs = 8;
  constexpr int kEach = 60;
  std::vector<pid_t> kids;
  // After fork, each child keeps its own copy of p, so its attempts key is "p" followed by that
  // number.
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // A reader alongside the writers never sees half a file.
        auto seen = Load(path_);
        if (!seen.ok()) _exit(2);
        auto err = Update(path_, [&](State& s) {
          if (auto next = s.Next(); !next.ok()) return next.error();
          s.Attempts["p" + std::to_string(p)] += 1;
          return errs::Error();
        });
        if (err) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  auto got = Load(path_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Every Next adds one to Count, so 8 × 60 = 480 updates in total must all be kept, and each
  // child's key must hold 60.
  EXPECT_EQ(got->Count, kProcs * kEach);
  for (int p = 0; p < kProcs; ++p) EXPECT_EQ(got->Attempts["p" + std::to_string(p)], kEach);
  EXPECT_TRUE(strays().empty());
}

TEST_F(UpdateTest, EventCountStopsAtTheLimit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::string count;  // as written in the file
    int64_t want;       // the number given to the event
    std::string wantErr;
  };
  // From one below the limit, Next gives kMax. At the limit, Next fails and the file is kept. One
  // past the limit does not fit 64 bits, so parsing fails first.
  const Case cases[] = {
      {"one below the limit", "9223372036854775806", kMax, ""},
      {"at the limit", "9223372036854775807", 0,
       "taskstate: the event count is at its limit (9223372036854775807): no further event of "
       "this run can be numbered"},
      {"past the limit", "9223372036854775808", 0,
       "taskstate: parse " + path_ + ": count: 9223372036854775808 is not a 64-bit integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = R"({"emitter_id":"e","count":)" + c.count + "}";
    write(original);
    int64_t got = 0;
    auto err = Update(path_, [&](State& s) {
      auto next = s.Next();
      if (!next.ok()) return next.error();
      got = next->second;
      return errs::Error();
    });
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.wantErr);
      EXPECT_EQ(read(), original);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, c.want);
    // Dropping the last two characters "6}" and appending "7}" gives the original file with its
    // count one higher, since that file is already in the written form.
    EXPECT_EQ(read(), original.substr(0, original.size() - 2) + "7}");
  }
}

// Innermost is the last entry of Open and points into it. Pop removes that entry and returns it.
TEST(State, InnermostPopAndNext) {
  State s;
  EXPECT_EQ(s.Innermost(), nullptr);
  Node a, b;
  a.ID = "a";
  b.ID = "b";
  s.Open = {a, b};
  ASSERT_NE(s.Innermost(), nullptr);
  EXPECT_EQ(s.Innermost()->ID, "b");
  s.Innermost()->DataCount = 5;  // refers into the state
  EXPECT_EQ(s.Open[1].DataCount, 5);
  Node popped = s.Pop();
  EXPECT_EQ(popped.ID, "b");
  EXPECT_EQ(s.Innermost()->ID, "a");

  // An empty emitter id is filled with a version-4 UUID on the first Next (version nibble 4,
  // variant 8 to b), and the count starts at 1.
  auto [id1, n1] = *s.Next();
  auto [id2, n2] = *s.Next();
  EXPECT_THAT(id1,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(id2, id1);
  EXPECT_EQ(n2, 2);
  State other;
  // A separate state makes a different id.
  EXPECT_NE(other.Next()->first, id1);

  State kept;
  kept.EmitterID = "given";
  kept.Count = 9;
  // An id already set is kept, and count 9 gives event 10.
  EXPECT_EQ(*kept.Next(), std::make_pair(std::string("given"), int64_t{10}));
}

TEST(Time, AtTakesTheZoneOffsetOfThatInstant) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // Setting TZ and calling tzset makes the local zone a fixed one for Time::at; TZ is restored
  // before the checks so that a failing check cannot leave it changed.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  using std::chrono::system_clock;
  // Winter and summer time, and an instant before 1970.
  const system_clock::time_point winter =
      system_clock::from_time_t(1704110400) + std::chrono::nanoseconds(250000000);
  const system_clock::time_point summer = system_clock::from_time_t(1719835200);
  const system_clock::time_point early =
      system_clock::from_time_t(-1) + std::chrono::milliseconds(1);
  const Time w = Time::at(winter);
  const Time s = Time::at(summer);
  const Time e = Time::at(early);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(w.seconds, 1704110400);
  EXPECT_EQ(w.nanos, 250000000);
  EXPECT_EQ(w.offset, 3600);
  EXPECT_EQ(s.offset, 7200);
  // One millisecond after -1 s stays at seconds -1 with 1000000 ns, so the nanoseconds are never
  // negative.
  EXPECT_EQ(e.seconds, -1);
  EXPECT_EQ(e.nanos, 1000000);
  EXPECT_EQ(w.point(), winter);
  EXPECT_EQ(e.point(), early);
}

TEST(TaskStatePath, EnvironmentThenTempDir) {
  struct Case {
    const char* state;  // null: unset
    const char* tmpdir;
    std::string want;
  };
  // A set variable wins. An empty one falls back to TMPDIR, whose trailing slash is not doubled.
  // With TMPDIR unset or empty, /tmp is used.
  const Case cases[] = {
      {"/run/x/task.json", "/var/tmp", "/run/x/task.json"},
      {"", "/var/tmp/", "/var/tmp/tavrik-task.json"},
      {nullptr, nullptr, "/tmp/tavrik-task.json"},
      {nullptr, "", "/tmp/tavrik-task.json"},
  };
  const char* oldState = std::getenv("TAVRIK_TASK_STATE");
  const char* oldTmp = std::getenv("TMPDIR");
  std::string savedState = oldState ? oldState : "";
  std::string savedTmp = oldTmp ? oldTmp : "";
  for (const auto& c : cases) {
    if (c.state)
      setenv("TAVRIK_TASK_STATE", c.state, 1);
    else
      unsetenv("TAVRIK_TASK_STATE");
    if (c.tmpdir)
      setenv("TMPDIR", c.tmpdir, 1);
    else
      unsetenv("TMPDIR");
    EXPECT_EQ(taskStatePath(), c.want);
  }
  // The environment is restored to what it was, and a variable that was unset is removed.
  if (oldState)
    setenv("TAVRIK_TASK_STATE", savedState.c_str(), 1);
  else
    unsetenv("TAVRIK_TASK_STATE");
  if (oldTmp)
    setenv("TMPDIR", savedTmp.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(RecordSeries, BodiesAttributesAndVerdicts) {
  StationTime t1{1714550400, 250000000};
  StationTime t2{1714550401, 0};
  struct Case {
    const char* name;
    Monitor monitor;
    std::optional<MonitorSeries> series;
    std::string body;
    std::map<std::string, std::string> attrs;
    bool failed;
    std::vector<std::string> failedObservations;
    bool marginal;
  };
  // The body is "Monitored <name>: N samples", followed by ", min to max [unit]" when N > 0, then
  // the verdict in parentheses for fail and marginal only. Limits are formatted like %g, and
  // from/to come from the first and last times that are set.
  const Case cases[] = {
      {"no series",
       {"m", "V", std::nullopt, std::nullopt},
       std::nullopt,
       "Monitored vbat: 0 samples",
       {{"tavrik.observation.name", "vbat"},
        {"tavrik.observation.verdict", ""},
        {"tavrik.observation.series.rows", "0"},
        {"tavrik.observation.unit", "V"}},
       false,
       {},
       false},
      {"zero samples keep no range",
       {"m", "V", 0.0, 5.0},
       MonitorSeries{0, std::nullopt, std::nullopt, 1, 2, "pass"},
       "Monitored vbat: 0 samples",
       {{"tavrik.observation.name", "vbat"},
        {"tavrik.observation.verdict", "pass"},
        {"tavrik.observation.series.rows", "0"},
        {"tavrik.observation.unit", "V"},
        {"tavrik.observation.lower", "0"},
        {"tavrik.observation.upper", "5"}},
       false,
       {},
       false},
      {"range with unit, fail",
       {"m", "V", std::nullopt, 1e6},
       MonitorSeries{3, t1, t2, 1.5, 2, "fail"},
       "Monitored vbat: 3 samples, 1.5 to 2 V (fail)",
       {{"tavrik.observation.name", "vbat"},
        {"tavrik.observation.verdict", "fail"},
        {"tavrik.observation.series.rows", "3"},
        {"tavrik.observation.unit", "V"},
        {"tavrik.observation.upper", "1e+06"},
        {"tavrik.observation.series.from", "2024-05-01T08:00:00.25Z"},
        {"tavrik.observation.series.to", "2024-05-01T08:00:01Z"}},
       true,
       {"vbat"},
       false},
      {"no unit, marginal, only first time",
       {"m", "", 1e-5, 123456.0},
       MonitorSeries{2, t1, std::nullopt, 0.00001, 1234567, "marginal"},
       "Monitored vbat: 2 samples, 1e-05 to 1.234567e+06 (marginal)",
       {{"tavrik.observation.name", "vbat"},
        {"tavrik.observation.verdict", "marginal"},
        {"tavrik.observation.series.rows", "2"},
        {"tavrik.observation.lower", "1e-05"},
        {"tavrik.observation.upper", "123456"}},
       false,
       {},
       true},
      {"other verdict, nanoseconds carried",
       {"m", "", std::nullopt, std::nullopt},
       MonitorSeries{1, StationTime{10, -1}, StationTime{10, 1500000000}, -0.5, -0.5, "odd"},
       "Monitored vbat: 1 samples, -0.5 to -0.5",
       {{"tavrik.observation.name", "vbat"},
        {"tavrik.observation.verdict", "odd"},
        {"tavrik.observation.series.rows", "1"},
        {"tavrik.observation.series.from", "1970-01-01T00:00:09.999999999Z"},
        {"tavrik.observation.series.to", "1970-01-01T00:00:11.5Z"}},
       false,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    // "earlier" is already present, which shows that a failing verdict appends the name to
    // FailedObservations rather than replacing it.
    n.FailedObservations = {"earlier"};
    // An absent series is passed as null, which gives 0 samples and an empty verdict.
    auto rec = n.RecordSeries("vbat", c.monitor, c.series ? &*c.series : nullptr);
    EXPECT_EQ(rec.Body, c.body);
    EXPECT_EQ(rec.Attrs, c.attrs);
    EXPECT_EQ(rec.Failed, c.failed);
    std::vector<std::string> wantFailed = {"earlier"};
    wantFailed.insert(wantFailed.end(), c.failedObservations.begin(), c.failedObservations.end());
    EXPECT_EQ(n.FailedObservations, wantFailed);
    // Only "marginal" sets Marginal, and only "fail" sets Failed and records the name.
    EXPECT_EQ(n.Marginal, c.marginal);
  }
}

}  // namespace
}  // namespace taskstate
