// Monitors: peripheral sampling that the controller runs while a node run
// is open. The client starts them, stops them and records each stopped
// monitor's series on its node run.
#pragma once

#include <grpcpp/channel.h>

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cmd/tavrik/task/record.h"
#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/taskstate/taskstate.h"
#include "tavrik/appliance/v1/run_report.pb.h"

namespace tavrik {

namespace ap = tavrik::appliance::v1;

// A limit when its flag was given (a given 0 is a limit of 0), else none.
std::optional<double> flagLimit(bool given, double value);

// "location:pin" cut at its first colon; both parts must be there, else
// "%s takes location:pin, not %q" naming the flag as written.
errs::Result<std::pair<std::string, std::string>> splitTarget(const std::string& flag,
                                                              const std::string& value);

// Where a monitor samples, as the flags give it.
struct monitorTarget {
  std::string gpio;
  std::string relay;
  std::string software;
  std::string parse;
};

// Fills the request's source. A pin or channel is looked up by name on the
// peripheral (its session opened and closed here), tagged with the open
// node run; warnings about the task state go to warn.
[[nodiscard]] errs::Error monitorSource(const callctx::Context& ctx,
                                        const std::shared_ptr<grpc::Channel>& conn,
                                        std::ostream& warn, const monitorTarget& target,
                                        ap::StartMonitorRequest& req);

// The names of a node run's monitors, in byte order.
std::vector<std::string> sortedMonitorNames(const std::map<std::string, taskstate::Monitor>& m);

// The observe record of a stopped monitor's series (none: no samples),
// marking the node run by its verdict; a failed series and unread samples
// are noted on warn.
taskEvent seriesEvent(taskstate::Node& node, const std::string& name,
                      const taskstate::Monitor& monitor, const ap::MonitorSeries* series,
                      std::ostream& warn);

// Stops every monitor of the node runs, in order, and gives their series
// records. Problems only warn; once the controller is reached, the node
// runs' monitor maps are emptied. No connection is made when none holds a
// monitor.
std::vector<taskEvent> stopMonitors(const callctx::Context& ctx,
                                    const std::vector<taskstate::Node*>& nodes, std::ostream& warn);

}  // namespace tavrik
