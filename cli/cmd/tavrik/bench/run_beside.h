// The bench servers' last step: run the command of argv[1..] signed in to
// the server at address (TAVRIK_SERVER, TAVRIK_API_KEY, SSL_CERT_FILE) and
// give its exit status.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace benchkit {

inline int runBeside(char** argv, const std::string& address, const std::string& caFile) {
  setenv("TAVRIK_SERVER", address.c_str(), 1);
  setenv("TAVRIK_API_KEY", "bench-key", 1);
  setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
    std::fprintf(stderr, "%s: cannot run %s\n", argv[0], argv[1]);
    return 127;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace benchkit
