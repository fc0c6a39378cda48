// The least a gRPC client does with tavrik_bench_activity's stream: the
// calls `peripheral watch --station lab-1` makes (the Station list, then
// the activity stream), each event read and dropped. scripts/bench.sh
// times the watch against it, so the fake's own pace is in both:
//
//   tavrik_bench_activity hyperfine "tavrik_bench_reader"
//
// Prints nothing; exits 0 once the stream ends with every event read.
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cli/internal/callctx/readstream.h"
#include "cli/internal/trustroots/trustroots.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace v1 = tavrik::v1;

int main() {
  // As the program runs (see main.cpp): no lock-order graph.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const char* server = getenv("TAVRIK_SERVER");
  if (server == nullptr) {
    std::fprintf(stderr, "tavrik_bench_reader: TAVRIK_SERVER is not set\n");
    return 2;
  }
  auto channel = grpc::CreateChannel(std::string("dns:///") + server,
                                     trustroots::channelCredentials(trustroots::processRoots()));
  auto stub = v1::AdminService::NewStub(channel);
  {
    grpc::ClientContext ctx;
    v1::ListAppliancesResponse list;
    if (grpc::Status s = stub->ListAppliances(&ctx, v1::ListAppliancesRequest(), &list); !s.ok()) {
      std::fprintf(stderr, "tavrik_bench_reader: ListAppliances: %s\n", s.error_message().c_str());
      return 1;
    }
  }
  grpc::ClientContext ctx;
  v1::WatchPeripheralActivityRequest req;
  req.set_station_id("bench");
  // Read as the watch reads, the quicker way here than the blocking reader.
  grpc::CompletionQueue cq;
  auto stream = stub->PrepareAsyncWatchPeripheralActivity(&ctx, req, &cq);
  long events = 0;
  const grpc::Status s = callctx::readStream(
      ctx, cq, *stream, [&](const v1::PeripheralActivityEvent&) { return ++events > 0; },
      [] { return true; });
  if (!s.ok() || events == 0) {
    std::fprintf(stderr, "tavrik_bench_reader: %ld events, %s\n", events,
                 s.error_message().c_str());
    return 1;
  }
  return 0;
}
