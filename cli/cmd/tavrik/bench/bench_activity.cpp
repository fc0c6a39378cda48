// Runs a command next to a loopback TLS server that answers the Station
// list and streams 10000 peripheral activity events as fast as gRPC's own
// server sends them, a batch of events to a write, so scripts/bench.sh
// times what `peripheral watch` itself does with a stream, not a fake's
// pace:
//
//   tavrik_bench_activity hyperfine "tavrik peripheral watch --station lab-1"
//
// Exits with the command's status.
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/bench/run_beside.h"
#include "tavrik/v1/admin_service.grpc.pb.h"
#include "testing/testca.h"

extern char** environ;

namespace {

namespace v1 = tavrik::v1;

constexpr int kEvents = 10000;
constexpr size_t kBatch = 256;  // about 14 KB

// A GPIO line and an SPI bus taking turns.
v1::PeripheralActivityEvent activity(int i) {
  v1::PeripheralActivityEvent e;
  e.mutable_timestamp()->set_seconds(1767225600 + i / 100);
  e.mutable_timestamp()->set_nanos(i % 100 * 10000000);
  if (i % 2 == 0) {
    e.set_peripheral_name("dut_io");
    e.set_protocol("gpio");
    e.set_direction(v1::ACTIVITY_DIRECTION_RX);
    e.set_body("pin " + std::to_string(i % 8) + (i % 4 ? " rose" : " fell"));
  } else {
    e.set_peripheral_name("dut_flash");
    e.set_protocol("spi");
    e.set_kind(v1::ACTIVITY_KIND_DATA);
    e.set_direction(v1::ACTIVITY_DIRECTION_TX);
    e.set_payload(std::string("\x9f\x00\x00\x00\x03\x00\x10\x00", 8));
    e.set_payload_bytes(8);
  }
  return e;
}

class Admin final : public v1::AdminService::Service {
 public:
  Admin() {
    for (int i = 0; i < kEvents; ++i) events_.push_back(activity(i));
  }
  grpc::Status ListAppliances(grpc::ServerContext*, const v1::ListAppliancesRequest*,
                              v1::ListAppliancesResponse* resp) override {
    for (int i = 0; i < 12; ++i) {
      v1::Controller* c = resp->add_controllers();
      c->set_controller_id("7f3a9c01-0000-4000-8000-00000000000" + std::to_string(i % 10));
      c->set_name("lab-" + std::to_string(i));
    }
    return grpc::Status::OK;
  }
  grpc::Status WatchPeripheralActivity(
      grpc::ServerContext*, const v1::WatchPeripheralActivityRequest*,
      grpc::ServerWriter<v1::PeripheralActivityEvent>* w) override {
    // Events leave in batches, as from a server whose queue fills faster
    // than it sends: a flush of its own for each event would time gRPC's
    // server rather than the client.
    w->SendInitialMetadata();
    for (size_t i = 0; i < events_.size(); ++i) {
      grpc::WriteOptions o;
      if ((i + 1) % kBatch != 0) o.set_buffer_hint();
      if (!w->Write(events_[i], o)) break;
    }
    return grpc::Status::OK;
  }

 private:
  std::vector<v1::PeripheralActivityEvent> events_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [args...]\n", argv[0]);
    return 2;
  }
  // Debian's Abseil checks the lock order on every lock; a server in
  // service does not.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const testkit::TestCA& ca = testkit::TestCA::shared();
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({ca.server().keyPem, ca.server().certPem});
  Admin admin;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(&admin);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "%s: cannot serve on 127.0.0.1\n", argv[0]);
    return 1;
  }
  const int status = benchkit::runBeside(argv, "127.0.0.1:" + std::to_string(port), ca.caFile());
  server->Shutdown();
  return status;
}
