/*
 * Checks sizeText's wording and where the limit falls for readFile, for readAll on a socket and
 * for readAll on streams, in both normal and sensitive mode where that applies. Folder provides
 * throwaway files, Endless is a stream buffer that never reaches its end, and Broken is one whose
 * first read throws.
 */
#include "common/pkg/boundedread/boundedread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace boundedread {
namespace {

// A folder removed with what it holds.
class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/boundedread-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place and returns it, so path_ copies the created
    // folder's name.
    path_ = mkdtemp(tmpl);
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Zeros without end, as /dev/zero gives them.
class Endless : public std::streambuf {
  char buf_[4096] = {};
  int_type underflow() override {
    // Each underflow hands back the same 4096 zero bytes, so reads never reach an end.
    setg(buf_, buf_, buf_ + sizeof buf_);
    return traits_type::to_int_type(buf_[0]);
  }
};

// A stream whose source fails.
class Broken : public std::streambuf {
  // istream catches what its buffer throws and sets badbit, which readSome reports as "input
  // error".
  int_type underflow() override { throw std::runtime_error("gone"); }
};

TEST(BoundedRead, SizesAsMessagesNameThem) {
  struct Case {
    size_t bytes;
    std::string text;
  } cases[] = {
      {1, "1 byte"},           {1000, "1000 bytes"},       {64 * 1024, "64 KiB"},
      {1536, "1536 bytes"},    {4u << 20, "4 MiB"},        {(1u << 20) + 1024, "1025 KiB"},
      {128u << 20, "128 MiB"}, {size_t{2} << 30, "2 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
}

TEST(BoundedRead, FilesUpToTheLimit) {
  Folder dir;
  // 100 KiB is more than the 64 KiB chunk, so a file of exactly the limit takes two reads plus one
  // that returns 0.
  const size_t limit = 100 * 1024;  // more than one read
  const std::string atLimit(limit, 'x');
  struct Case {
    std::string name;
    std::string path;
    std::string text;  // what is read
    std::string err;
    bool tooLong = false;
  } cases[] = {
      {"empty", dir.file("empty", ""), ""},
      {"short", dir.file("short", "a,b\n"), "a,b\n"},
      {"exactly the limit", dir.file("at", atLimit), atLimit},
      {"one byte more", dir.file("over", atLimit + "y"), "", "longer than 100 KiB", true},
      {"endless", "/dev/zero", "", "longer than 100 KiB", true},
      {"missing", dir.path() + "/nope", "",
       "open " + dir.path() + "/nope: no such file or directory"},
      {"a folder", dir.path(), "", "read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool sensitive : {false, true}) {
      auto got = readFile(c.path, limit, sensitive);
      if (c.err.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, c.text);
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      EXPECT_EQ(isTooLong(got.error()), c.tooLong);
    }
  }
}

TEST(BoundedRead, ASocketThatNeverEnds) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The writer stops once the reader has closed its end.
  std::thread writer([w = fds[1]] {
    const std::string chunk(1000, 'z');
    // MSG_NOSIGNAL turns a write to a closed peer into a failed send instead of SIGPIPE, which
    // ends the loop.
    while (send(w, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    close(w);
  });
  auto got = readAll(fds[0], 10 * 1024);
  // The read end is closed before the join; otherwise the writer would block forever once the
  // socket buffer filled.
  close(fds[0]);
  writer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "longer than 10 KiB");
  EXPECT_TRUE(isTooLong(got.error()));
}

TEST(BoundedRead, Streams) {
  {
    Endless zeros;
    std::istream in(&zeros);
    auto got = readAll(in, 4u << 20);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "longer than 4 MiB");
    EXPECT_TRUE(isTooLong(got.error()));
  }
  for (bool sensitive : {false, true}) {
    // 70000 bytes is more than one 64 KiB chunk, and the limit is set to exactly the text's size.
    std::string text(70000, 'q');
    std::istringstream at(text);
    auto got = readAll(at, text.size(), sensitive);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, text);
    std::istringstream over(text + "!");
    // One byte past the limit must fail, in both modes.
    EXPECT_TRUE(isTooLong(readAll(over, text.size(), sensitive).error()));
  }
  Broken broken;
  std::istream in(&broken);
  auto got = readAll(in, 1024);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "input error");
  EXPECT_FALSE(isTooLong(got.error()));
}

}  // namespace
}  // namespace boundedread
