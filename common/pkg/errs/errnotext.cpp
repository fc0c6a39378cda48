/*
 * Turns errno values into text. SystemText reads the system's text through strerror_r into a local
 * buffer, whichever of its two result kinds the library gives. ErrnoText lowers that text's first
 * letter so it fits after a colon.
 */
#include "common/pkg/errs/errnotext.h"

#include <cstring>

namespace errs {

namespace {

// strerror_r comes in two kinds: GNU's returns the text, POSIX's fills buf
// and returns 0.
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerrorText(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string SystemText(int err) {
  char buf[256] = {};
  const char* text = strerrorText(::strerror_r(err, buf, sizeof buf), buf);
  return text != nullptr ? text : "Unknown error " + std::to_string(err);
}

std::string ErrnoText(int err) {
  std::string reason = SystemText(err);
  // Two capitals in a row mark a leading acronym, which stays as it is.
  if (!reason.empty() && isUpper(reason[0]) && !(reason.size() > 1 && isUpper(reason[1]))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

Error PathError(const std::string& op, const std::string& path, int err) {
  return New(op + " " + path + ": " + ErrnoText(err));
}

}  // namespace errs
