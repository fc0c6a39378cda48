// Runs a command next to a loopback fake cloud that serves a small Station
// fleet, with TAVRIK_SERVER, TAVRIK_API_KEY and SSL_CERT_FILE pointing at
// it, so scripts/bench.sh can time commands that call the cloud:
//
//   tavrik_bench_cloud hyperfine "tavrik station list"
//
// Exits with the command's status.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/fakecloud.h"

extern char** environ;

namespace {

namespace v1 = tavrik::v1;

void serveFleet(testkit::FakeCloud& cloud) {
  cloud.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
      "/tavrik.v1.AdminService/ListAppliances", [](const auto&, auto* resp, const auto&) {
        for (int i = 0; i < 12; ++i) {
          v1::Controller* c = resp->add_controllers();
          c->set_controller_id("7f3a9c01-0000-4000-8000-00000000000" + std::to_string(i % 10));
          c->set_name("lab-" + std::to_string(i));
          c->set_connected(i % 3 != 0);
          c->set_reservation_status(i % 2 ? v1::RESERVATION_STATUS_RESERVED
                                          : v1::RESERVATION_STATUS_AVAILABLE);
          c->set_reserved_by_name("Ana");
          c->set_unit_display_name("DUT-00" + std::to_string(40 + i));
          c->set_peripheral_count(3 * i);
          v1::StationLabel* l = c->add_station_labels();
          l->set_id("l1");
          l->set_name("line-2");
          l->set_color("#2563eb");
        }
        return grpc::Status::OK;
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [args...]\n", argv[0]);
    return 2;
  }
  testkit::FakeCloud cloud;
  serveFleet(cloud);
  setenv("TAVRIK_SERVER", cloud.address().c_str(), 1);
  setenv("TAVRIK_API_KEY", "bench-key", 1);
  setenv("SSL_CERT_FILE", cloud.caFile().c_str(), 1);

  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ); rc != 0) {
    std::fprintf(stderr, "%s: cannot run %s\n", argv[0], argv[1]);
    return 127;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
