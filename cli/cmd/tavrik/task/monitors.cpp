/*
 * Turns monitor flags into a StartMonitorRequest source, and stops monitors on the controller when
 * node runs close, turning each returned series into an observe record. monitorSource checks the
 * target and resolves a pin or relay name through a peripheral session opened for the look-up.
 * stopMonitors opens one run-report connection, and only when some node holds a monitor. It then
 * stops each node's monitors by name and hands each series to seriesEvent, which records it on the
 * node through RecordSeries and builds the event. Failures while stopping only warn, so the close
 * goes on.
 */
#include "cli/cmd/tavrik/task/monitors.h"

#include <ostream>

#include "cli/cmd/tavrik/task/attach.h"
#include "cli/internal/cmdutil/task_metadata.h"
#include "cli/internal/periphargs/pins.h"
#include "cli/internal/periphargs/relays.h"
#include "cli/internal/peripheral/session.h"
#include "common/pkg/otelattrs/otelattrs.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/run_report.grpc.pb.h"

namespace tavrik {

namespace {

// Runs step with the session of the peripheral at location; the session is
// closed on every way out, also after a cancelled call.
template <class Step>
auto withHandle(const callctx::Context& ctx, const std::shared_ptr<grpc::Channel>& conn,
                const std::string& location, Step step)
    -> decltype(step(std::declval<const peripheral::PeripheralSession&>())) {
  auto session = peripheral::open(conn, ctx, location);
  // When the open fails, step never runs and the error gains an "open <location>: " prefix.
  if (!session) return errs::Wrap("open " + location + ": ", session.error());
  return step(*session);
}

// Seconds and nanos are copied unchanged, so a stamp of 250000000 nanos keeps its quarter second.
taskstate::StationTime stationTime(const ap::Timestamp& t) { return {t.seconds(), t.nanos()}; }

}  // namespace

std::optional<double> flagLimit(bool given, double value) {
  return given ? std::optional<double>(value) : std::nullopt;
}

errs::Result<std::pair<std::string, std::string>> splitTarget(const std::string& flag,
                                                              const std::string& value) {
  const size_t colon = value.find(':');
  // "board" has no colon, ":4" has its colon at 0, and in "board:" colon + 1 equals the size 6, so
  // all three are refused. "a:b:c" passes and splits at the first colon into "a" and "b:c".
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
    return errs::New(flag + " takes location:pin, not " + textfmt::quote(value));
  }
  return std::pair{value.substr(0, colon), value.substr(colon + 1)};
}

errs::Error monitorSource(const callctx::Context& ctx, const std::shared_ptr<grpc::Channel>& conn,
                          std::ostream& warn, const monitorTarget& target,
                          ap::StartMonitorRequest& req) {
  // This tagged context is used only for the peripheral look-ups below; the StartMonitor call made
  // elsewhere does not receive it.
  const callctx::Context lookup = withTaskMetadata(ctx, warn);
  // The branches are tried in order gpio, relay, software: a non-empty gpio means relay and
  // software are never looked at.
  if (!target.gpio.empty()) {
    auto where = splitTarget("--gpio", target.gpio);
    if (!where) return where.error();
    auto pin = withHandle(lookup, conn, where->first,
                          [&](const peripheral::PeripheralSession& s) -> errs::Result<uint32_t> {
                            auto index = periphargs::loadPinIndex(s);
                            if (!index) return index.error();
                            // The index turns the text after the colon into a pin number; the
                            // tests show a listed name in other letter case ("ready" gives 4) and
                            // a bare number ("3") both accepted.
                            return index->resolve(where->second);
                          });
    if (!pin) return pin.error();
    req.mutable_gpio_pin()->set_location(where->first);
    req.mutable_gpio_pin()->set_pin(*pin);
  } else if (!target.relay.empty()) {
    auto where = splitTarget("--relay", target.relay);
    if (!where) return where.error();
    auto channel =
        withHandle(lookup, conn, where->first,
                   [&](const peripheral::PeripheralSession& s) -> errs::Result<uint32_t> {
                     auto index = periphargs::loadRelayIndex(s);
                     if (!index) return index.error();
                     return index->resolve(where->second);
                   });
    if (!channel) return channel.error();
    req.mutable_relay_channel()->set_location(where->first);
    req.mutable_relay_channel()->set_channel(*channel);
  } else {
    // No look-up happens for a software source; the location and the pattern, which may be empty,
    // go into the request as given.
    req.mutable_software_read()->set_location(target.software);
    req.mutable_software_read()->set_pattern(target.parse);
  }
  // This runs after the look-up, so a --gpio target with --parse first opens, lists and closes the
  // peripheral, then fails.
  if (!target.parse.empty() && target.software.empty()) {
    return errs::New("--parse applies only to --software");
  }
  return {};
}

std::vector<std::string> sortedMonitorNames(const std::map<std::string, taskstate::Monitor>& m) {
  std::vector<std::string> names;
  for (const auto& [name, monitor] : m) names.push_back(name);
  return names;  // a std::map keeps its keys in byte order
}

taskEvent seriesEvent(taskstate::Node& node, const std::string& name,
                      const taskstate::Monitor& monitor, const ap::MonitorSeries* series,
                      std::ostream& warn) {
  taskstate::MonitorSeries read;
  // With no series, read stays default and RecordSeries gets null. A missing first or last stamp
  // likewise leaves its field unset.
  if (series != nullptr) {
    read.count = series->count();
    if (series->has_first()) read.first = stationTime(series->first());
    if (series->has_last()) read.last = stationTime(series->last());
    read.min = series->min();
    read.max = series->max();
    read.verdict = series->verdict();
  }
  const taskstate::SeriesRecord rec =
      node.RecordSeries(name, monitor, series != nullptr ? &read : nullptr);
  if (rec.Failed) warn << "tavrik task: monitor " << name << " went outside its limits\n";
  // Unread samples are warned on apart from the verdict, so a passing series can still warn.
  if (series != nullptr && series->errors() != 0) {
    warn << "tavrik task: monitor " << name << " could not read " << series->errors()
         << " samples\n";
  }
  taskEvent e;
  e.name = otelattrs::kEventObserve;
  // Only rec.Failed raises the level, so a "marginal" verdict stays at info.
  e.level = rec.Failed ? "warn" : "info";
  e.body = rec.Body;
  e.taskID = node.ID;
  e.attrs = rec.Attrs;
  return e;
}

std::vector<taskEvent> stopMonitors(const callctx::Context& ctx,
                                    const std::vector<taskstate::Node*>& nodes,
                                    std::ostream& warn) {
  std::vector<taskEvent> events;
  bool any = false;
  // Scanning first means a close with no monitors needs no endpoint or token.
  for (const taskstate::Node* n : nodes) any = any || !n->Monitors.empty();
  if (!any) return events;
  auto rr = runReportConn(ctx, "monitor");
  // When the connection fails, the function returns before the clear below, so every node keeps
  // its monitor map.
  if (!rr) {
    warn << "tavrik task: monitors were not stopped: " << textfmt::terminalSafe(rr.error().text())
         << "\n";
    return events;
  }
  auto client = ap::RunReportService::NewStub(rr->conn);
  for (taskstate::Node* node : nodes) {
    // Within a node, stops go in name order, not start order; across nodes, they follow the order
    // of the vector the caller passes.
    for (const std::string& name : sortedMonitorNames(node->Monitors)) {
      const taskstate::Monitor& monitor = node->Monitors.at(name);
      ap::StopMonitorRequest req;
      req.set_id(monitor.ID);
      ap::MonitorSeries series;
      errs::Error err = callctx::call(
          rr->ctx, [&](grpc::ClientContext* c) { return client->StopMonitor(c, req, &series); });
      // A refused stop gives no record for that monitor, and the loop goes on with the rest.
      if (err) {
        warn << "tavrik task: monitor " << name
             << " was not stopped: " << textfmt::terminalSafe(err.text()) << "\n";
        continue;
      }
      events.push_back(seriesEvent(*node, name, monitor, &series, warn));
    }
    // The map is cleared whether or not each stop succeeded, so a refused monitor also leaves the
    // state.
    node->Monitors.clear();
  }
  return events;
}

}  // namespace tavrik
