#include <absl/synchronization/mutex.h>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/root.h"
#include "cli/internal/grpcquiet/grpcquiet.h"

int main(int argc, char** argv) {
  // Debian's Abseil keeps its debug checks: each lock of a mutex (gRPC takes
  // several for every message) records the lock order in a global graph.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // glibc gives each thread that allocates its own heap and keeps what is
  // freed there: a tunnel's copy and gRPC threads then hold tens of MiB that
  // grow and shrink with the traffic. Two heaps keep it flat at no cost in
  // throughput.
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
  grpcquiet::silenceGrpcLogs();
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = tavrik::runMain(args, std::cout, std::cerr, std::cin);
  // Everything the run opened is closed by now; what is left are the
  // libraries' exit handlers (descriptor tables, gRPC's threads and the
  // calls they still hold), which only free memory. Skip them; the leak
  // checker of a sanitizer build looks at the verbs through the in-process
  // tests instead.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
