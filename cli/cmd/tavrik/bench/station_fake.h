// A bench fake Station: a TLS server on 127.0.0.1 (the shared test CA's
// server certificate) whose calls all run on one completion queue, with
// the Station list answering "lab-0".
//
//   benchkit::StationFake fake({&forward});
//   if (!fake.started()) return 1;
//   new ForwardCall(forward, fake.cq());
//   return fake.runBeside(argv);
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "cli/cmd/tavrik/bench/queue_server.h"
#include "cli/cmd/tavrik/bench/run_beside.h"
#include "tavrik/v1/admin_service.grpc.pb.h"
#include "testing/testca.h"

namespace benchkit {

class StationFake {
 public:
  explicit StationFake(std::initializer_list<grpc::Service*> services)
      : ca_(testkit::TestCA::shared()) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({ca_.server().keyPem, ca_.server().certPem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    builder.RegisterService(&admin_);
    for (grpc::Service* s : services) builder.RegisterService(s);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    if (!started()) return;
    loop_.emplace(*server_, *cq_);
    using Admin = tavrik::v1::AdminService::AsyncService;
    UnaryCall<Admin, tavrik::v1::ListAppliancesRequest, tavrik::v1::ListAppliancesResponse>::serve(
        admin_, &Admin::RequestListAppliances, *cq_,
        [](const tavrik::v1::ListAppliancesRequest&, tavrik::v1::ListAppliancesResponse* resp) {
          tavrik::v1::Controller* c = resp->add_controllers();
          c->set_controller_id("st-bench");
          c->set_name("lab-0");
          return grpc::Status::OK;
        });
  }
  StationFake(const StationFake&) = delete;
  StationFake& operator=(const StationFake&) = delete;

  // Whether it listens; when not, says so on standard error.
  bool started() const {
    if (server_ && port_ != 0) return true;
    std::fprintf(stderr, "cannot serve on 127.0.0.1\n");
    return false;
  }
  grpc::ServerCompletionQueue& cq() { return *cq_; }
  // Runs the command of argv[1..] signed in to this server; its exit status.
  int runBeside(char** argv) const {
    return benchkit::runBeside(argv, "127.0.0.1:" + std::to_string(port_), ca_.caFile());
  }

 private:
  const testkit::TestCA& ca_;
  tavrik::v1::AdminService::AsyncService admin_;
  int port_ = 0;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::optional<QueueLoop> loop_;
};

}  // namespace benchkit
