// Runs a command next to a loopback TLS server that answers the Station
// list and serves PortForwardService as a Station does (each Forward dials
// its loopback target), so scripts/bench.sh times `tavrik tunnel` against
// a relay chain of the same number of hops:
//
//   tavrik_bench_tunnel python3 bench.py tavrik
//
// Exits with the command's status.
#include <grpcpp/grpcpp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cli/cmd/tavrik/bench/run_beside.h"
#include "tavrik/appliance/v1/portforward.grpc.pb.h"
#include "tavrik/v1/admin_service.grpc.pb.h"
#include "testing/fake_portforward.h"
#include "testing/testca.h"

extern char** environ;

namespace {

namespace ap = tavrik::appliance::v1;
namespace v1 = tavrik::v1;

class Admin final : public v1::AdminService::Service {
 public:
  grpc::Status ListAppliances(grpc::ServerContext*, const v1::ListAppliancesRequest*,
                              v1::ListAppliancesResponse* resp) override {
    v1::Controller* c = resp->add_controllers();
    c->set_controller_id("st-bench");
    c->set_name("lab-0");
    return grpc::Status::OK;
  }
};

// One Forward call of the synchronous server as the fake Station's peer.
class SyncPeer final : public testkit::ForwardPeer {
 public:
  SyncPeer(grpc::ServerContext* ctx,
           grpc::ServerReaderWriter<ap::ForwardServerMessage, ap::ForwardClientMessage>* s)
      : ctx_(ctx), s_(s) {}
  bool read(ap::ForwardClientMessage* m) override { return s_->Read(m); }
  bool write(const ap::ForwardServerMessage& m) override { return s_->Write(m); }
  // A synchronous read cannot be woken alone: the call ends instead.
  void endReads() override { ctx_->TryCancel(); }
  bool cancelled() const override { return ctx_->IsCancelled(); }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerReaderWriter<ap::ForwardServerMessage, ap::ForwardClientMessage>* s_;
};

class PortForward final : public ap::PortForwardService::Service {
 public:
  grpc::Status Forward(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<ap::ForwardServerMessage, ap::ForwardClientMessage>* s) override {
    SyncPeer peer(ctx, s);
    return testkit::serveForward(peer, {});
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [args...]\n", argv[0]);
    return 2;
  }
  const testkit::TestCA& ca = testkit::TestCA::shared();
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({ca.server().keyPem, ca.server().certPem});
  Admin admin;
  PortForward forward;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(&admin);
  builder.RegisterService(&forward);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "%s: cannot serve on 127.0.0.1\n", argv[0]);
    return 1;
  }
  const int status = benchkit::runBeside(argv, "127.0.0.1:" + std::to_string(port), ca.caFile());
  server->Shutdown(std::chrono::system_clock::now());
  return status;
}
