// Runs a command next to a loopback fake cloud that serves a small Station
// fleet, a query answer of 10000 rows by 20 columns and the part "Shield"
// revision "1.2" (serial, modem, size, psk, ok), and relays Station calls
// to a fake Station with one GPIO interface, an SPI bus, a UART and one
// stepper axis (axis0, 400 microsteps a poll), with TAVRIK_SERVER,
// TAVRIK_API_KEY and SSL_CERT_FILE pointing at it, so scripts/bench.sh can
// time commands that call the cloud:
//
//   tavrik_bench_cloud hyperfine "tavrik station list"
//
// Exits with the command's status.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/bench/run_beside.h"
#include "tavrik/v1/admin_service.pb.h"
#include "tavrik/v1/part_service.pb.h"
#include "testing/fake_motion.h"
#include "testing/fake_peripherals.h"
#include "testing/fake_serial.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"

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

// 10000 rows by 20 columns of telemetry-like text: times, numbers, ids,
// units and bodies, some with commas, quotes and < > &. Built once.
std::string queryAnswer() {
  v1::QueryDataResponse resp;
  constexpr int kColumns = 20;
  constexpr int kRows = 10000;
  for (int c = 0; c < kColumns; ++c) {
    v1::QueryColumn* col = resp.add_columns();
    col->set_name("col_" + std::to_string(c));
    col->set_type(c % 4 == 1 ? "Float64" : "String");
  }
  for (int r = 0; r < kRows; ++r) {
    v1::DataRow* row = resp.add_rows();
    for (int c = 0; c < kColumns; ++c) {
      std::string v;
      switch (c % 5) {
        case 0:
          v = "2026-01-01 10:" + std::to_string(10 + r % 50) + ":" + std::to_string(10 + c) + "." +
              std::to_string(100000 + r);
          break;
        case 1:
          v = std::to_string(r * 0.37 + c);
          break;
        case 2:
          v = "7f3a9c01-0000-4000-8000-" + std::to_string(100000000000 + r);
          break;
        case 3:
          v = r % 7 == 0 ? "bytes, per second" : "percent";
          break;
        default:
          v = r % 11 == 0 ? "temp <high> & \"rising\"" : "ok";
      }
      row->add_values(std::move(v));
    }
  }
  resp.set_total_rows(kRows);
  return resp.SerializeAsString();
}

void serveQuery(testkit::FakeCloud& cloud) {
  auto answer = std::make_shared<const std::string>(queryAnswer());
  cloud.on("/tavrik.v1.AdminService/QueryData", [answer](testkit::RawStream& s) {
    std::string req;
    if (!s.read(&req)) return grpc::Status(grpc::StatusCode::INTERNAL, "no request");
    s.write(*answer);
    return grpc::Status::OK;
  });
}

void serveParts(testkit::FakeCloud& cloud) {
  cloud.onUnary<v1::ListPartsRequest, v1::ListPartsResponse>(
      "/tavrik.v1.PartService/ListParts", [](const auto&, auto* resp, const auto&) {
        v1::Part* p = resp->add_parts();
        p->set_part_id("part-1");
        p->set_name("Shield");
        p->set_revision("1.2");
        p->set_part_number("SH-12");
        auto field = [p](const char* key, v1::PartFieldType type, bool required) {
          v1::PartField* f = p->add_fields();
          f->set_key(key);
          f->set_type(type);
          f->set_required(required);
        };
        field("serial", v1::PART_FIELD_TYPE_TEXT, true);
        field("modem", v1::PART_FIELD_TYPE_TEXT, false);
        field("size", v1::PART_FIELD_TYPE_NUMBER, false);
        field("psk", v1::PART_FIELD_TYPE_TEXT, false);
        field("ok", v1::PART_FIELD_TYPE_BOOLEAN, false);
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
  serveQuery(cloud);
  serveParts(cloud);
  // Whatever Station a command names: dut_io.gpio0 with the pin cpu_pg.
  testkit::FakeStation station;
  testkit::relayStation(cloud, station);
  testkit::FakeInventory inventory(station);
  testkit::FakeGpio gpio(station);
  inventory.add("dut_io.gpio0", tavrik::appliance::v1::PROTOCOL_TYPE_GPIO);
  gpio.add("dut_io.gpio0", {testkit::gpioPin(1, "cpu_pg")});
  // dut.spi0, a device of registers, and the UART console.uart0.
  testkit::FakeSpi spi(station);
  spi.add("dut.spi0", "");
  testkit::FakeUart uart(station);
  uart.add("console.uart0", {});
  testkit::FakeStepper stepper(station);
  stepper.add("axis0", {.config = testkit::stepperGeometry(200, 16)});
  return benchkit::runBeside(argv, cloud.address(), cloud.caFile());
}
