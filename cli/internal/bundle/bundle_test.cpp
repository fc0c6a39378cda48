/*
 * Tests for bundle::Build and the glob helpers. Each fixture test builds a small repository under
 * one TempDir and points TMPDIR at a second one, so bundle files land where the tests can inspect
 * them. It then reads each bundle back with libarchive through readBundle and compares the entries
 * as Read values. readBundle also checks the header fields that must not vary between builds.
 * Refused builds are checked for their exact error text and for leaving no file in TMPDIR.
 * TearDown unlinks every bundle made through build() and restores TMPDIR.
 */
#include "cli/internal/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/process.h"
#include "testing/sha256_hex.h"

namespace bundle {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// One entry of a bundle as read back.
struct Read {
  // The stored path; directories carry a trailing "/", as dir() expects.
  std::string name;
  // Stays '?' when the entry's type is none of the three cases handled in readBundle.
  char type = '?';  // 'f', 'd' or 'l'
  // Permission bits only, from archive_entry_perm.
  int mode = 0;
  int64_t size = 0;
  // The link text, set only for 'l' entries.
  std::string target;
  std::string data;

  // The defaulted comparison covers every field, so one EXPECT_EQ checks type, mode, size, link
  // text and bytes together.
  bool operator==(const Read&) const = default;
};

// Lets gtest print a Read on failure: the mode in octal, and only the first 20 bytes of data so a
// 70000-byte file does not flood the output.
std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << r.type << " " << r.name << " " << std::oct << r.mode << std::dec << " " << r.size
            << " " << r.target << " [" << r.data.substr(0, 20) << "]";
}

// The size comes from data, so an expected file's size and contents can never disagree.
Read file(std::string name, std::string data, int mode = 0644) {
  int64_t size = static_cast<int64_t>(data.size());
  return Read{std::move(name), 'f', mode, size, "", std::move(data)};
}
// Directories are named with a trailing "/".
Read dir(std::string name) { return Read{std::move(name) + "/", 'd', 0755, 0, "", ""}; }
// Links are expected with mode 0777, size 0 and no data.
Read link(std::string name, std::string target) {
  return Read{std::move(name), 'l', 0777, 0, std::move(target), ""};
}

// The entries of a bundle file, checking what every header must hold.
std::vector<Read> readBundle(const std::string& path) {
  // Names that are not ASCII read back through a UTF-8 locale.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // uselocale changes only this thread's locale; it is put back before the locale is freed at the
  // end.
  locale_t previous = uselocale(utf8);
  std::vector<Read> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Any failure to open is recorded here, but reading still goes on and then yields no entries.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* e = nullptr;
  int rc;
  // ARCHIVE_WARN continues the loop so entries with warnings are still read; EOF or an error ends
  // it.
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    Read r;
    const char* name = archive_entry_pathname_utf8(e);
    // A null name reads as "?", so a bad header shows up as a mismatch instead of a crash.
    r.name = name != nullptr ? name : "?";
    r.mode = archive_entry_perm(e);
    r.size = archive_entry_size(e);
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR:
        r.type = 'd';
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink_utf8(e);
        r.type = 'l';
        r.target = target != nullptr ? target : "?";
        break;
      }
      case AE_IFREG:
        r.type = 'f';
        break;
    }
    // Every header must carry mtime 1, owner and group 0, no user or group names and no atime: the
    // fields that would otherwise differ from one build to the next.
    EXPECT_EQ(archive_entry_mtime(e), 1) << r.name;
    EXPECT_EQ(archive_entry_uid(e), 0) << r.name;
    EXPECT_EQ(archive_entry_gid(e), 0) << r.name;
    const char* user = archive_entry_uname(e);
    const char* group = archive_entry_gname(e);
    EXPECT_TRUE(user == nullptr || *user == 0) << r.name;
    EXPECT_TRUE(group == nullptr || *group == 0) << r.name;
    EXPECT_FALSE(archive_entry_atime_is_set(e)) << r.name;
    char buf[4096];
    la_ssize_t n;
    // Reads 4096 bytes at a time; 0 marks the end of the entry's data and a negative value an
    // error.
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      r.data.append(buf, static_cast<size_t>(n));
    out.push_back(r);
  }
  archive_read_free(a);
  // The previous locale goes back before freelocale, because freeing a locale still in use by the
  // thread is not allowed.
  uselocale(previous);
  freelocale(utf8);
  return out;
}

std::string slurp(const std::string& path) {
  // Binary mode keeps the bytes exact, which matters for the gzip header checks and the SHA-256.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testing_support::sha256Hex;

// Bundle files left in a directory used as the temporary directory.
std::vector<std::string> leftovers(const std::string& dir) {
  // An empty result means no bundle file was left behind.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset TMPDIR is saved as "", and TearDown then unsets it again.
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    // Build's temporary files go to tmp_, which later checks compare against.
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    fs::create_directories(root());
  }
  void TearDown() override {
    // Unlink errors are ignored; a file that is already gone is fine.
    for (const auto& f : built_) ::unlink(f.c_str());
    if (oldTmp_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }

  // The repository is a subdirectory, so repo_ itself gives the tests room for files outside the
  // repository.
  std::string root() const { return repo_.path() + "/repo"; }
  void write(const std::string& rel, const std::string& content, int mode = 0644) {
    fs::path p = fs::path(root()) / rel;
    fs::create_directories(p.parent_path());
    // chmod after writing sets the exact mode, whatever the umask.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
  }
  void symlink(const std::string& target, const std::string& rel) {
    fs::path p = fs::path(root()) / rel;
    fs::create_directories(p.parent_path());
    // The target is stored as given; a relative one is resolved from the link's own directory.
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
  }

  // A manifest at .tavrik/runbooks/<name> listing the files entries.
  Manifest manifest(const std::string& name, const std::vector<std::string>& files,
                    const std::string& content = "command: run\n") {
    Manifest m;
    m.Name = name;
    m.Path = root() + "/.tavrik/runbooks/" + name;
    m.Content = content;
    // Every file is a glob entry (Literal false), named "files entry \"...\"" as the expected
    // error texts show.
    for (const auto& f : files) m.Entries.push_back(Entry{f, false, "files entry \"" + f + "\""});
    return m;
  }

  errs::Result<Result> build(const std::vector<Manifest>& ms, const BuildHooks& hooks = {}) {
    auto r = Build(root(), ms, hooks);
    // Only successful builds are recorded, since a failure has no file.
    if (r) built_.push_back(r->File);
    return r;
  }
  std::vector<Read> entriesOf(const std::vector<Manifest>& ms) {
    auto r = build(ms);
    // A failed build is reported here and yields no entries, so later comparisons fail instead of
    // crashing.
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r ? readBundle(r->File) : std::vector<Read>{};
  }

  TempDir repo_;
  TempDir tmp_;
  std::string oldTmp_;
  std::vector<std::string> built_;
};

TEST_F(BundleTest, ReproducibleAndExact) {
  // Written 0750 but expected back as 0755 further down.
  write("scripts/flash.sh", "#!/bin/sh\necho hi\n", 0750);
  write("scripts/lib/common.sh", "x=1\n");
  write("fw/app.bin", std::string(70000, 'z'));
  write("a-b", "dash\n");
  // The disk text differs from Content, and the bundle must hold Content.
  write(".tavrik/runbooks/flash.yaml", "on disk, not packed\n");
  const Manifest m = manifest("flash.yaml", {"scripts", "fw/*.bin", "a-b"}, "command: flash\n");

  auto one = build({m});
  ASSERT_TRUE(one.ok()) << one.error().text();
  auto two = build({m});
  ASSERT_TRUE(two.ok()) << two.error().text();
  const std::string bytes = slurp(one->File);
  EXPECT_EQ(bytes, slurp(two->File));
  EXPECT_EQ(one->SHA256, sha256Hex(bytes));
  EXPECT_EQ(one->SHA256, two->SHA256);
  EXPECT_EQ(one->Size, static_cast<int64_t>(bytes.size()));
  // Five: the manifest, a-b, fw/app.bin and the two scripts. Directories are not counted.
  EXPECT_EQ(one->Files, 5);
  EXPECT_EQ(fs::path(one->File).parent_path(), fs::path(tmp_.path()));
  EXPECT_EQ(fs::path(one->File).filename().string().rfind("tavrik-bundle-", 0), 0u);
  // The bundle file is readable and writable by its owner only (0600).
  EXPECT_EQ(fs::status(one->File).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // One gzip member: no name, no comment, no time stamp.
  ASSERT_GT(bytes.size(), 10u);
  // Gzip magic 1f 8b and method 8 (deflate); flag byte 0 means no name or comment, and four zero
  // bytes mean no time stamp.
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));

  // Sorted by path without the trailing "/": "a-b" between ".tavrik" and "fw".
  EXPECT_EQ(readBundle(one->File), (std::vector<Read>{
                                       dir(".tavrik"),
                                       dir(".tavrik/runbooks"),
                                       file(".tavrik/runbooks/flash.yaml", "command: flash\n"),
                                       file("a-b", "dash\n"),
                                       dir("fw"),
                                       file("fw/app.bin", std::string(70000, 'z')),
                                       dir("scripts"),
                                       file("scripts/flash.sh", "#!/bin/sh\necho hi\n", 0755),
                                       dir("scripts/lib"),
                                       file("scripts/lib/common.sh", "x=1\n"),
                                   }));
  // The directory's bare entry sorts before "a-b" although "a/b" comes after it.
  write("a/b", "slash\n");
  // Sorted by key, with "-" (0x2D) before "/" (0x2F): "a" < "a-b" < "a/b". After the three .tavrik
  // entries come a/, a-b and a/b.
  auto three = entriesOf({manifest("flash.yaml", {"a", "a-b"})});
  ASSERT_EQ(three.size(), 6u);
  EXPECT_EQ(three[3], dir("a"));
  EXPECT_EQ(three[4], file("a-b", "dash\n"));
  EXPECT_EQ(three[5], file("a/b", "slash\n"));
}

TEST_F(BundleTest, NamesUstarCannotHold) {
  // 124 characters, longer than the 100 bytes a ustar name field holds.
  const std::string longName = std::string(120, 'n') + ".txt";
  write("données/é.txt", "utf8\n");
  write("deep/" + longName, "long\n");
  symlink("../deep/" + longName, "links/to-long");
  auto got = entriesOf({manifest("m.yaml", {"données", "deep", "links"})});
  // Nine entries: three for .tavrik, then deep/, deep's file, données/, é.txt, links/ and the
  // link, in that order.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[3], dir("deep"));
  EXPECT_EQ(got[4], file("deep/" + longName, "long\n"));
  EXPECT_EQ(got[5], dir("données"));
  EXPECT_EQ(got[6], file("données/é.txt", "utf8\n"));
  EXPECT_EQ(got[8], link("links/to-long", "../deep/" + longName));
}

TEST_F(BundleTest, WhatEntriesMatch) {
  write("fw/a.bin", "a");
  write("fw/sub/b.bin", "b");
  write("fw/notes.txt", "n");
  write("empty-parent/.keep", "");
  fs::create_directories(root() + "/empty/inner");
  write(".git/config", "[core]\n");
  write("vendor/lib/.git/HEAD", "ref\n");
  write(".tavrik/runbooks/m.yaml", "on disk\n");
  // The manifest is always packed from Content, never from the file on disk.
  const Read m = file(".tavrik/runbooks/m.yaml", "command: run\n");
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> want;  // the packed paths besides the manifest and directories
  } cases[] = {
      {"a directory named plainly", {"fw"}, {"fw/a.bin", "fw/notes.txt", "fw/sub/b.bin"}},
      {"a glob that matches the directory", {"f?"}, {"fw/a.bin", "fw/notes.txt", "fw/sub/b.bin"}},
      {"a star stays in its segment", {"fw/*.bin"}, {"fw/a.bin"}},
      {"a double star crosses segments", {"fw/**/*.bin"}, {"fw/a.bin", "fw/sub/b.bin"}},
      {"braces and classes", {"fw/{notes.txt,[a-b].bin}"}, {"fw/a.bin", "fw/notes.txt"}},
      {"empty directories never appear", {"empty", "empty-parent"}, {"empty-parent/.keep"}},
      {"the top .git counts as a match and packs nothing", {".git"}, {}},
      {"the manifest itself is its content", {".tavrik"}, {}},
      {"everything but the top .git",
       {"**"},
       {"empty-parent/.keep", "fw/a.bin", "fw/notes.txt", "fw/sub/b.bin", "vendor/lib/.git/HEAD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& r : entriesOf({manifest("m.yaml", c.files)})) {
      // Directories are skipped, so want lists only files and links.
      if (r.type == 'd') continue;
      // The manifest must appear once, with its Content, even when an entry such as ".tavrik" or
      // "**" also matches its file on disk.
      if (r.name == m.name) {
        EXPECT_EQ(r, m);
        continue;
      }
      got.push_back(r.name);
    }
    EXPECT_EQ(got, c.want);
  }
}

// All cases share one tree, and links made by setUp stay for the later cases.
TEST_F(BundleTest, Refusals) {
  write("fw/a.bin", "a");
  write("inside/x", "x");
  // A FIFO is none of the three kinds that can be packed.
  ASSERT_EQ(::mkfifo((root() + "/pipe").c_str(), 0644), 0);
  fs::create_directories(repo_.path() + "/outside");
  // The secret sits beside the repository, under repo_ and not under root().
  std::ofstream(repo_.path() + "/outside/secret") << "secret\n";
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::function<void()> setUp;
    std::string err;
  } cases[] = {
      {"an empty entry", {"."}, {}, "m.yaml: files entry \".\": the path is empty"},
      {"an absolute entry",
       {"/etc/passwd"},
       {},
       "m.yaml: files entry \"/etc/passwd\": the path must be relative to the repository root "
       "and use /"},
      {"a backslash",
       {"fw\\a.bin"},
       {},
       "m.yaml: files entry \"fw\\a.bin\": the path must be relative to the repository root and "
       "use /"},
      {"an entry that climbs out",
       {"../outside/secret"},
       {},
       "m.yaml: files entry \"../outside/secret\": the path leaves the repository"},
      {"a missing path", {"fw/b.bin"}, {}, "m.yaml: files entry \"fw/b.bin\" matches nothing"},
      {"a glob that matches nothing",
       {"fw/*.hex"},
       {},
       "m.yaml: files entry \"fw/*.hex\" matches nothing"},
      {"a malformed glob",
       {"fw/[a.bin"},
       {},
       "m.yaml: files entry \"fw/[a.bin\": \"fw/[a.bin\" is not a valid glob"},
      {"a named pipe",
       {"pipe"},
       {},
       "m.yaml: files entry \"pipe\": pipe is not a regular file, directory or symlink"},
      {"a link that climbs out by its text",
       {"up"},
       [this] { symlink("../../outside/secret", "up"); },
       "m.yaml: files entry \"up\": up is a symlink to ../../outside/secret, which is outside the "
       "repository"},
      {"a link with an absolute target",
       {"abs"},
       [this] { symlink("/etc/passwd", "abs"); },
       "m.yaml: files entry \"abs\": abs is a symlink with the absolute target /etc/passwd; use a "
       "relative one inside the repository"},
      {"a link that leads out through another",
       {"hop"},
       [this] {
         // This door link is also what the last case relies on; that case has no setUp of its own,
         // so the cases' order matters.
         symlink("../../outside", "inside/door");
         symlink("inside/door/secret", "hop");
       },
       "m.yaml: files entry \"hop\": hop is a symlink to inside/door/secret, which leads outside "
       "the repository"},
      {"a file whose directory is a link out",
       {"inside/door/secret"},
       {},
       "m.yaml: files entry \"inside/door/secret\": inside/door/secret: its directory is a symlink "
       "that leaves the repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setUp) c.setUp();
    auto r = build({manifest("m.yaml", c.files)});
    // If a build wrongly succeeds, the last packed name is shown.
    ASSERT_FALSE(r.ok()) << (r ? readBundle(r->File).back().name : "");
    EXPECT_EQ(r.error().text(), c.err);
    // A refusal must leave no file in TMPDIR.
    EXPECT_EQ(leftovers(tmp_.path()), std::vector<std::string>{});
  }
}

// Links are packed as links with their text and never followed. A dangling link is accepted, and
// tools/fw, a link to a directory, brings in no files from fw.
TEST_F(BundleTest, Links) {
  write("fw/a.bin", "a");
  symlink("fw/a.bin", "current");
  symlink("../fw/missing.bin", "dangling/link");
  symlink("../fw", "tools/fw");
  auto got = entriesOf({manifest("m.yaml", {"current", "dangling", "tools"})});
  // Eight entries: three for .tavrik, then current, dangling/, its link, tools/ and tools/fw.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[3], link("current", "fw/a.bin"));
  EXPECT_EQ(got[4], dir("dangling"));
  EXPECT_EQ(got[5], link("dangling/link", "../fw/missing.bin"));
  EXPECT_EQ(got[6], dir("tools"));
  EXPECT_EQ(got[7], link("tools/fw", "../fw"));
}

// A manifest outside the repository is packed at .tavrik/runbooks/<Name>.
TEST_F(BundleTest, ManifestsFromElsewhere) {
  TempDir elsewhere;
  std::ofstream(elsewhere.path() + "/ci.yaml") << "command: a\n";
  Manifest outside;
  outside.Name = "ci.yaml";
  outside.Path = elsewhere.path() + "/ci.yaml";
  outside.Content = "command: a\n";
  auto got = entriesOf({outside});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], file(".tavrik/runbooks/ci.yaml", "command: a\n"));

  // The same text twice is packed once; another text at that place is refused.
  got = entriesOf({outside, outside});
  // The same Path and Content given twice are packed once.
  EXPECT_EQ(got.size(), 3u);
  Manifest other = outside;
  other.Path = repo_.path() + "/ci.yaml";
  other.Content = "command: b\n";
  // Same Name, different text: both would land at one place, so the build is refused.
  auto r = build({outside, other});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "ci.yaml: another manifest is also bundled as .tavrik/runbooks/ci.yaml");

  // A manifest named by a relative path inside the repository keeps its place.
  write("runbooks/nightly.yaml", "command: n\n");
  // A relative Path is resolved from the working directory, so the test moves into runbooks/.
  const auto cwd = fs::current_path();
  fs::current_path(root() + "/runbooks");
  Manifest rel;
  rel.Name = "nightly.yaml";
  rel.Path = "nightly.yaml";
  rel.Content = "command: n\n";
  auto built = Build(root(), {rel});
  // The directory is restored before any ASSERT, which could return early and leave it changed.
  fs::current_path(cwd);
  ASSERT_TRUE(built.ok()) << built.error().text();
  // Build was called directly, so its file is recorded here for TearDown.
  built_.push_back(built->File);
  got = readBundle(built->File);
  ASSERT_EQ(got.size(), 2u);
  // Two entries: runbooks/ and the manifest at its own place, with no .tavrik directory.
  EXPECT_EQ(got[1], file("runbooks/nightly.yaml", "command: n\n"));
}

TEST_F(BundleTest, InputDefaultsAreLiteral) {
  write("fw/[1].bin", "one");
  // As a glob, "[1]" would be a class matching "fw/1.bin"; a default is literal, so it names the
  // file "fw/[1].bin".
  auto parsed = runbookmanifest::Parse(
      "inputs:\n  FW: {type: file, default: 'fw/[1].bin'}\n  ZZ: {type: file, default: gone.bin}\n"
      "command: run\n");
  ASSERT_TRUE(parsed.ok()) << parsed.text();
  const Manifest m = manifestOf(root() + "/.tavrik/runbooks/m.yaml", "x", parsed.manifest());
  // One entry per input default, in input-id order: FW before ZZ.
  ASSERT_EQ(m.Entries.size(), 2u);
  EXPECT_EQ(m.Entries[0].What, "the default of input \"FW\" (fw/[1].bin)");
  EXPECT_TRUE(m.Entries[0].Literal);
  auto r = build({m});
  ASSERT_FALSE(r.ok());
  // A missing default fails the whole build, just as a files entry that matches nothing does.
  EXPECT_EQ(r.error().text(), "m.yaml: the default of input \"ZZ\" (gone.bin) matches nothing");
}

// A file that changes under the builder fails the build and leaves nothing.
TEST_F(BundleTest, FilesThatChangeWhilePacked) {
  struct Case {
    std::string name;
    BuildHooks hooks;
    std::string err;
  } cases[] = {
      {"shrinks during the copy",
       {.beforeCopy = [this](const std::string&) { ::truncate((root() + "/big").c_str(), 10); }},
       "write big: the file changed while it was packaged"},
      {"grows during the copy",
       {.beforeCopy =
            [this](const std::string&) {
              // The file grows past the size written in its header.
              std::ofstream(root() + "/big", std::ios::app) << "more";
            }},
       "write big: write too long"},
      {"replaced by a link to a file outside",
       {.afterCollect =
            [this] {
              // The check happens after the paths were collected, so the builder must notice the
              // swap instead of packing the file outside.
              fs::remove(root() + "/big");
              symlink(repo_.path() + "/secret", "big");
            }},
       "write big: the file changed while it was packaged"},
  };
  // Outside the repository, under repo_.
  std::ofstream(repo_.path() + "/secret") << "secret\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh regular file of 200000 bytes, since the case before may have
    // left it truncated, grown or replaced by a link.
    fs::remove(root() + "/big");
    write("big", std::string(200000, 'b'));
    auto r = build({manifest("m.yaml", {"big"})}, c.hooks);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.err);
    EXPECT_EQ(leftovers(tmp_.path()), std::vector<std::string>{});
  }
}

TEST(Glob, Matching) {
  struct Case {
    std::string glob;
    std::string path;
    bool match;
  } cases[] = {
      {"*.bin", "a.bin", true}, {"*.bin", "d/a.bin", false}, {"*", ".hidden", true},
      {"?", "ab", false},       {"**", "a/b/c", true},       {"**/c", "c", true},
      {"**/c", "a/b/c", true},  {"a/**", "a", true},         {"a/**", "a/b/c", true},
      {"a/**", "ab", false},    {"a/**/b", "a/b", true},     {"a/**/b", "a/x/y/b", true},
      {"a**", "abc", true},     {"a**", "a/bc", false},      {"[!a]x", "bx", true},
      {"[!a]x", "ax", false},   {"[a-c]", "b", true},        {"[^a]", "/", false},
      {"{a,b/c}", "b/c", true}, {"{a,b}{1,2}", "b2", true},  {"x{a,{b,c}}", "xc", true},
      {"A", "a", false},        {"é?", "éx", true},          {"a}", "a}", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(globMatch(c.glob, c.path), c.match) << c.glob << " " << c.path;
  // Refused: an unclosed class or brace, an empty class, a trailing "-" in a class, a reversed
  // range and a trailing backslash.
  for (std::string bad : {"[a", "{a,b", "[]", "[a-]", "[z-a]", "a\\"})
    EXPECT_FALSE(validGlob(bad)) << bad;
  for (std::string good : {"a", "{a,b}", "[a-z]", "**"}) EXPECT_TRUE(validGlob(good)) << good;
}

}  // namespace
}  // namespace bundle
