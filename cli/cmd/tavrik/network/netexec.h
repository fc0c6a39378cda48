// `network exec`: a local program run with its network confined to one
// Station network namespace (Linux only).
#pragma once

#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace tavrik {

// Where the Station's named network namespaces are (as ip-netns keeps them).
inline constexpr const char* kNetnsDir = "/run/netns";

// The exit statuses a shell gives a program it cannot find or cannot run.
inline constexpr int kStatusNotFound = 127;
inline constexpr int kStatusCannotRun = 126;

struct ExecCommand {
  std::string ns;
  std::vector<std::string> argv;  // the program, then its arguments
};

// The namespace before "--" and the command after it. lenAtDash is how many
// positional arguments came before "--" (-1 without one).
errs::Result<ExecCommand> splitExecArgs(const std::vector<std::string>& args, int lenAtDash);

// Refuses anything but one plain path component.
errs::Error checkNamespaceName(const std::string& ns);

// Where the program named by argv[0] is, searched on PATH of envp as a shell
// does; a name with "/" is taken as a path. Fails with *status set to 127
// when there is none, 126 when it cannot be run.
errs::Result<std::string> findProgram(const std::string& name, const std::vector<std::string>& envp,
                                      int* status);

// Enters the namespace nsDir/<cmd.ns>, never through a symbolic link, and
// replaces this process with the command, given envp and no shell. Returns
// only on failure, with *status the exit status a shell would give (127,
// 126, else 1). The caller flushes its output first.
errs::Error execInNamespace(const std::string& nsDir, const ExecCommand& cmd,
                            const std::vector<std::string>& envp, int* status);

}  // namespace tavrik
