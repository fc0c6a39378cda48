/*
 * Reads an fd, a stream or a file into a string in reads of at most 64 KiB, and fails with "longer
 * than <limit>" once one byte more than the limit has arrived. A Buffer never holds more than
 * limit+1 bytes: room() sizes each read so the text stops there, and readSome checks after each
 * read whether that extra byte came. readAll and readFile call readSome until a read returns 0,
 * then take() the text; readFile first reserves a regular file's size through expect. With
 * sensitive, limit+1 bytes are reserved in the constructor, so the text never moves, and the
 * destructor wipes what was not taken.
 */
#include "common/pkg/boundedread/boundedread.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>

#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"

namespace boundedread {

namespace {

// A pipe or a terminal gives less, a regular file reserved up front exactly
// what is left.
constexpr size_t kChunk = 64 * 1024;

// The sentinel carries the words, the wrapping around it the limit.
const errs::Error& tooLongSentinel() {
  // Made once, so every tooLong error wraps the same object that isTooLong tests for through
  // errs::Is.
  static const errs::Error e = errs::New("longer than");
  return e;
}

}  // namespace

bool isTooLong(const errs::Error& err) { return errs::Is(err, tooLongSentinel()); }

std::string sizeText(size_t bytes) {
  constexpr size_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;
  // A unit is used only when it divides evenly: 4<<20 gives "4 MiB", while 1536 gives "1536
  // bytes".
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

Buffer::Buffer(size_t limit, bool sensitive) : limit_(limit), sensitive_(sensitive) {
  if (sensitive_) {
    // The extra byte lets the read that proves the input too long fit without growing the string.
    text_.reserve(limit_ + 1);
    reserved_ = true;
  }
}

Buffer::~Buffer() {
  if (sensitive_ && !text_.empty()) explicit_bzero(text_.data(), text_.size());
}

errs::Error Buffer::expect(size_t size) {
  if (size > limit_) return tooLong();
  // One byte more, for the read that finds the end.
  text_.reserve(text_.size() + size + 1);
  reserved_ = true;
  return {};
}

size_t Buffer::room() {
  const size_t size = text_.size();
  // readSome rejects size > limit before calling here, so limit+1-size cannot wrap. With a 100 KiB
  // limit and 98 KiB read, want is min(64 KiB, 2049) = 2049, so the text reaches at most limit+1.
  const size_t want = std::min(kChunk, limit_ + 1 - size);
  const size_t spare = text_.capacity() - size;
  // Within what was reserved the text does not move.
  if (reserved_ && spare > 0) return std::min(want, spare);
  // Past it it doubles, as a string does, but never beyond the limit.
  if (want > spare)
    text_.reserve(std::min(std::max(2 * text_.capacity(), size + want), limit_ + 1));
  return want;
}

errs::Error Buffer::tooLong() const {
  return errs::Wrap("", tooLongSentinel(), " " + sizeText(limit_));
}

errs::Result<size_t> Buffer::readSome(int fd) {
  if (text_.size() > limit_) return tooLong();
  const size_t old = text_.size();
  const size_t want = room();
  // The string is grown to the whole window so read can write into it, then shrunk to what came.
  text_.resize(old + want);
  ssize_t n;
  do {
    n = ::read(fd, text_.data() + old, want);
  } while (n < 0 && errno == EINTR);
  // errno is saved before the resize so the reason reported is the read's.
  const int err = errno;
  // A failed read leaves the text as it was before.
  text_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) return errs::New(errs::ErrnoText(err));
  // A text of exactly limit bytes passes only when the next read returns 0; the byte after it
  // fails here.
  if (text_.size() > limit_) return tooLong();
  return static_cast<size_t>(n);
}

errs::Result<size_t> Buffer::readSome(std::istream& in) {
  if (text_.size() > limit_) return tooLong();
  const size_t old = text_.size();
  const size_t want = room();
  text_.resize(old + want);
  in.read(text_.data() + old, static_cast<std::streamsize>(want));
  const auto n = static_cast<size_t>(in.gcount());
  // gcount counts a short read at the end of the stream, which sets eof and fail but not bad. That
  // is not an error, and the next call reads 0.
  text_.resize(old + n);
  if (in.bad()) return errs::New("input error");
  if (text_.size() > limit_) return tooLong();
  return n;
}

std::string Buffer::take() {
  std::string out = std::move(text_);
  // A moved-from string is valid but unspecified, so it is cleared; the destructor then has
  // nothing to wipe, because the taken text is now the caller's.
  text_.clear();
  return out;
}

errs::Result<std::string> readAll(int fd, size_t limit, bool sensitive) {
  Buffer buf(limit, sensitive);
  for (;;) {
    auto n = buf.readSome(fd);
    if (!n) return n.error();
    if (*n == 0) return buf.take();
  }
}

errs::Result<std::string> readAll(std::istream& in, size_t limit, bool sensitive) {
  Buffer buf(limit, sensitive);
  for (;;) {
    auto n = buf.readSome(in);
    if (!n) return n.error();
    if (*n == 0) return buf.take();
  }
}

errs::Result<std::string> readFile(const std::string& path, size_t limit, bool sensitive) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errs::New("open " + path + ": " + errs::ErrnoText(errno));
  const fd::Fd f(raw);
  Buffer buf(limit, sensitive);
  struct stat st {};
  if (::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A regular file already past the limit fails before any read, with the same "longer than"
    // text.
    if (auto err = buf.expect(static_cast<size_t>(st.st_size))) return err;
  }
  for (;;) {
    auto n = buf.readSome(f.get());
    if (!n) {
      // The too-long error is returned without the "read <path>: " prefix.
      if (isTooLong(n.error())) return n.error();
      return errs::Wrap("read " + path + ": ", n.error());
    }
    if (*n == 0) return buf.take();
  }
}

}  // namespace boundedread
