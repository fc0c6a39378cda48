// Reading an input to its end, up to a limit: a source that never ends
// (/dev/zero, a pipe whose writer keeps writing) is refused once it passes
// the limit instead of filling memory.
//
//   auto text = boundedread::readFile(path, 4 << 20);
//   if (!text && boundedread::isTooLong(text.error())) ...
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "common/pkg/errs/errs.h"

namespace boundedread {

// Whether err is, or wraps, the failure of an input longer than its limit.
bool isTooLong(const errs::Error& err);

// A limit as it reads in a message: "64 KiB", "4 MiB"; other sizes in bytes.
std::string sizeText(size_t bytes);

// The text read from one input, at most limit bytes of it.
class Buffer {
 public:
  // With sensitive, room for the whole limit is taken at once, so the text
  // never moves and leaves no copy in freed memory, and whatever is not
  // taken is wiped.
  explicit Buffer(size_t limit, bool sensitive = false);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Room for a size known beforehand (a regular file's), so a file read
  // whole is not copied as it grows. Fails at once when size is past the
  // limit.
  errs::Error expect(size_t size);
  // One read of fd: the number of bytes read, 0 at its end. Fails with the
  // system's reason in lower case ("is a directory"), or with "longer than
  // <limit>" once more than the limit has come.
  errs::Result<size_t> readSome(int fd);
  // One read of in, likewise; a stream gone bad fails with "input error".
  errs::Result<size_t> readSome(std::istream& in);
  // What was read; the buffer is empty afterwards.
  std::string take();

 private:
  // Room for the next read, none when the limit is already passed.
  size_t room();
  errs::Error tooLong() const;

  size_t limit_;
  bool sensitive_;
  bool reserved_ = false;
  std::string text_;
};

// fd to its end.
errs::Result<std::string> readAll(int fd, size_t limit, bool sensitive = false);
// in to its end.
errs::Result<std::string> readAll(std::istream& in, size_t limit, bool sensitive = false);
// The file at path to its end, its descriptor closed on every way out.
// Failures read "open <path>: <reason>" and "read <path>: <reason>", as
// the rest of the program words them; past the limit, "longer than
// <limit>" (without the path).
errs::Result<std::string> readFile(const std::string& path, size_t limit, bool sensitive = false);

}  // namespace boundedread
