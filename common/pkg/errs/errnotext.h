// The system's reason for an errno value, worded as the program's other
// messages word it.
#pragma once

#include <string>

#include "common/pkg/errs/errs.h"

namespace errs {

// The system's text for err with its first letter in lower case, as the
// program's messages run on after a colon ("no such file or directory"); a
// text that starts with an acronym ("RFS specific error") stays as it is.
// Safe to call from any thread.
std::string ErrnoText(int err);

// The system's text for err as it stands ("No such file or directory"), for
// messages that show it so. Safe to call from any thread, unlike strerror.
std::string SystemText(int err);

// A failed operation on a file: "open /x/y: no such file or directory".
Error PathError(const std::string& op, const std::string& path, int err);

}  // namespace errs
