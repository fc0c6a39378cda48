// Runs a command next to a loopback TLS server that answers the Station
// list, opens and closes peripheral sessions, and serves UartService.Stream
// as a Station whose UART has its transmit line wired to its receive line
// (every data frame comes back), so scripts/bench.sh times `tavrik uart
// tunnel` against a relay chain of the same number of hops:
//
//   tavrik_bench_uart python3 bench.py tavrik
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
#include "tavrik/appliance/v1/peripheral.grpc.pb.h"
#include "tavrik/appliance/v1/uart.grpc.pb.h"
#include "tavrik/v1/admin_service.grpc.pb.h"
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

class Peripherals final : public ap::PeripheralService::Service {
 public:
  grpc::Status Open(grpc::ServerContext*, const ap::OpenRequest* req,
                    ap::OpenResponse* resp) override {
    resp->mutable_handle()->set_id("h-" + req->location());
    resp->set_location(req->location());
    return grpc::Status::OK;
  }
  grpc::Status Close(grpc::ServerContext*, const ap::CloseRequest*, ap::CloseResponse*) override {
    return grpc::Status::OK;
  }
};

class Uart final : public ap::UartService::Service {
 public:
  grpc::Status Stream(grpc::ServerContext*,
                      grpc::ServerReaderWriter<ap::UartStreamServerMessage,
                                               ap::UartStreamClientMessage>* s) override {
    ap::UartStreamClientMessage in;
    if (!s->Read(&in) || !in.has_open()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "uart: stream: open first");
    }
    ap::UartConfig config;
    config.set_baud_rate(115200);
    config.set_data_bits(8);
    config.set_parity(ap::UART_PARITY_NONE);
    config.set_stop_bits(ap::UART_STOP_BITS_ONE);
    config.set_flow_control(ap::UART_FLOW_CONTROL_NONE);
    ap::UartModemLines lines;
    lines.set_dtr(true);
    lines.set_rts(true);
    ap::UartStreamServerMessage out;
    *out.mutable_config() = config;
    s->Write(out);
    *out.mutable_modem() = lines;
    s->Write(out);
    while (s->Read(&in)) {
      switch (in.msg_case()) {
        case ap::UartStreamClientMessage::kData:
          out.set_data(std::move(*in.mutable_data()));
          if (!s->Write(out)) return grpc::Status::OK;
          break;
        case ap::UartStreamClientMessage::kSetConfig:
          if (in.set_config().baud_rate() != 0) config.set_baud_rate(in.set_config().baud_rate());
          *out.mutable_config() = config;
          s->Write(out);
          break;
        case ap::UartStreamClientMessage::kSetLines:
          if (in.set_lines().lines().has_dtr()) lines.set_dtr(in.set_lines().lines().dtr());
          if (in.set_lines().lines().has_rts()) lines.set_rts(in.set_lines().lines().rts());
          *out.mutable_modem() = lines;
          s->Write(out);
          break;
        default:
          break;
      }
    }
    return grpc::Status::OK;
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
  Peripherals peripherals;
  Uart uart;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(&admin);
  builder.RegisterService(&peripherals);
  builder.RegisterService(&uart);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "%s: cannot serve on 127.0.0.1\n", argv[0]);
    return 1;
  }
  const int status = benchkit::runBeside(argv, "127.0.0.1:" + std::to_string(port), ca.caFile());
  server->Shutdown(std::chrono::system_clock::now());
  return status;
}
