// The system's reason for an errno value, worded as the program's other
// messages word it.
#pragma once

#include <string>

namespace errs {

// strerror's text for err with its first letter in lower case, as Go prints
// an errno ("no such file or directory"); a text that starts with an acronym
// ("RFS specific error") stays as it is. Safe to call from any thread.
std::string ErrnoText(int err);

}  // namespace errs
