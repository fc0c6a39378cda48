// Runs a command next to a loopback TLS server that answers the Station
// list, opens and closes peripheral sessions, and serves UartService.Stream
// as a Station whose UART has its transmit line wired to its receive line
// (every data frame comes back), so scripts/bench.sh times `tavrik uart
// tunnel` against a relay chain of the same number of hops:
//
//   tavrik_bench_uart python3 bench.py tavrik
//
// Every call runs on one queue and thread (queue_server.h).
//
// Exits with the command's status.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cli/cmd/tavrik/bench/queue_server.h"
#include "cli/cmd/tavrik/bench/station_fake.h"
#include "tavrik/appliance/v1/peripheral.grpc.pb.h"
#include "tavrik/appliance/v1/uart.grpc.pb.h"


namespace {

namespace ap = tavrik::appliance::v1;

// One Stream call, every step on the queue's thread: the open frame is
// answered with the settings and the lines, and each later frame as it is
// read (data sent back, a setting or line change answered with the new
// state), one write after the other.
class UartCall {
 public:
  UartCall(ap::UartService::AsyncService& svc, grpc::ServerCompletionQueue& cq)
      : svc_(svc), cq_(cq), stream_(&ctx_) {
    ctx_.AsyncNotifyWhenDone(&over_);
    svc_.RequestStream(&ctx_, &stream_, &cq_, &cq_, &accepted_);
    config_.set_baud_rate(115200);
    config_.set_data_bits(8);
    config_.set_parity(ap::UART_PARITY_NONE);
    config_.set_stop_bits(ap::UART_STOP_BITS_ONE);
    config_.set_flow_control(ap::UART_FLOW_CONTROL_NONE);
    lines_.set_dtr(true);
    lines_.set_rts(true);
  }

 private:
  void accept(bool ok) {
    if (!ok) {
      // The server is shutting down; the done tag never comes.
      delete this;
      return;
    }
    new UartCall(svc_, cq_);
    stream_.Read(&in_, &read_);
  }

  void readDone(bool ok) {
    if (!opened_) {
      if (!ok || !in_.has_open()) {
        stream_.Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "uart: stream: open first"),
                       &finished_);
        return;
      }
      opened_ = true;
      *out_.mutable_config() = config_;
      modemNext_ = true;
      stream_.Write(out_, &wrote_);
      return;
    }
    if (!ok) {
      stream_.Finish(grpc::Status::OK, &finished_);
      return;
    }
    switch (in_.msg_case()) {
      case ap::UartStreamClientMessage::kData:
        out_.set_data(std::move(*in_.mutable_data()));
        break;
      case ap::UartStreamClientMessage::kSetConfig:
        if (in_.set_config().baud_rate() != 0) config_.set_baud_rate(in_.set_config().baud_rate());
        *out_.mutable_config() = config_;
        break;
      case ap::UartStreamClientMessage::kSetLines:
        if (in_.set_lines().lines().has_dtr()) lines_.set_dtr(in_.set_lines().lines().dtr());
        if (in_.set_lines().lines().has_rts()) lines_.set_rts(in_.set_lines().lines().rts());
        *out_.mutable_modem() = lines_;
        break;
      default:
        stream_.Read(&in_, &read_);
        return;
    }
    stream_.Write(out_, &wrote_);
  }

  void writeDone(bool ok) {
    if (!ok) {
      stream_.Finish(grpc::Status::OK, &finished_);
      return;
    }
    if (modemNext_) {
      modemNext_ = false;
      *out_.mutable_modem() = lines_;
      stream_.Write(out_, &wrote_);
      return;
    }
    stream_.Read(&in_, &read_);
  }

  // Goes once both the finish and the done tag have come.
  void settled() {
    if (++settled_ == 2) delete this;
  }

  ap::UartService::AsyncService& svc_;
  grpc::ServerCompletionQueue& cq_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<ap::UartStreamServerMessage, ap::UartStreamClientMessage> stream_;
  ap::UartStreamClientMessage in_;
  ap::UartStreamServerMessage out_;
  ap::UartConfig config_;
  ap::UartModemLines lines_;
  bool opened_ = false;
  bool modemNext_ = false;
  int settled_ = 0;
  benchkit::Op accepted_{[this](bool ok) { accept(ok); }};
  benchkit::Op read_{[this](bool ok) { readDone(ok); }};
  benchkit::Op wrote_{[this](bool ok) { writeDone(ok); }};
  benchkit::Op finished_{[this](bool) { settled(); }};
  benchkit::Op over_{[this](bool) { settled(); }};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [args...]\n", argv[0]);
    return 2;
  }
  ap::PeripheralService::AsyncService peripherals;
  ap::UartService::AsyncService uart;
  benchkit::StationFake fake({&peripherals, &uart});
  if (!fake.started()) return 1;
  benchkit::UnaryCall<ap::PeripheralService::AsyncService, ap::OpenRequest,
                      ap::OpenResponse>::serve(peripherals,
                                               &ap::PeripheralService::AsyncService::RequestOpen,
                                               fake.cq(),
                                               [](const ap::OpenRequest& req,
                                                  ap::OpenResponse* resp) {
                                                 resp->mutable_handle()->set_id("h-" +
                                                                                req.location());
                                                 resp->set_location(req.location());
                                                 return grpc::Status::OK;
                                               });
  benchkit::UnaryCall<ap::PeripheralService::AsyncService, ap::CloseRequest,
                      ap::CloseResponse>::serve(peripherals,
                                                &ap::PeripheralService::AsyncService::RequestClose,
                                                fake.cq(),
                                                [](const ap::CloseRequest&, ap::CloseResponse*) {
                                                  return grpc::Status::OK;
                                                });
  new UartCall(uart, fake.cq());
  return fake.runBeside(argv);
}
