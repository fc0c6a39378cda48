// The vocabulary of the task records: event names, attribute keys and the
// small texts built from them. The run's scripts write these records and the
// run log views read them back, so both sides use the texts here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace otelattrs {

// Event names.
inline constexpr char kEventPlan[] = "tavrik.task.plan";
inline constexpr char kEventStart[] = "tavrik.task.start";
inline constexpr char kEventStop[] = "tavrik.task.stop";
inline constexpr char kEventObserve[] = "tavrik.task.observe";
inline constexpr char kEventMessage[] = "tavrik.task.message";
inline constexpr char kEventAttach[] = "tavrik.task.attach";
// Written by the Station and the cloud, read by the run log views.
inline constexpr char kEventData[] = "tavrik.task.data";
inline constexpr char kEventSystemLog[] = "tavrik.system.log";
inline constexpr char kEventPeripheralPrefix[] = "tavrik.peripheral.";

// Attributes of every record.
inline constexpr char kSessionID[] = "tavrik.session.id";
inline constexpr char kUserID[] = "tavrik.user.id";
inline constexpr char kTaskID[] = "tavrik.task.id";
inline constexpr char kEventID[] = "tavrik.event.id";
inline constexpr char kEmitterID[] = "tavrik.emitter.id";
inline constexpr char kEventCount[] = "tavrik.event.count";
inline constexpr char kRunID[] = "tavrik.run.id";

// The user id of every record: fixed, the same everywhere.
inline constexpr char kUserIDValue[] = "0de1f857-d141-566d-93ce-f07e8bb30720";

// Start and stop records.
inline constexpr char kTaskName[] = "tavrik.task.name";
inline constexpr char kTaskNode[] = "tavrik.task.node";
inline constexpr char kTaskKind[] = "tavrik.task.kind";
inline constexpr char kTaskAttempt[] = "tavrik.task.attempt";
inline constexpr char kTaskParent[] = "tavrik.task.parent";
inline constexpr char kTaskIterationPrefix[] = "tavrik.task.iteration.";
inline constexpr char kTaskResult[] = "tavrik.task.result";
inline constexpr char kTaskMarginal[] = "tavrik.task.marginal";
inline constexpr char kTaskReason[] = "tavrik.task.reason";
inline constexpr char kTaskErrorSource[] = "tavrik.task.error_source";

// Observe records.
inline constexpr char kObservationName[] = "tavrik.observation.name";
inline constexpr char kObservationValue[] = "tavrik.observation.value";
inline constexpr char kObservationType[] = "tavrik.observation.type";
inline constexpr char kObservationVerdict[] = "tavrik.observation.verdict";
inline constexpr char kObservationUnit[] = "tavrik.observation.unit";
inline constexpr char kObservationLower[] = "tavrik.observation.lower";
inline constexpr char kObservationUpper[] = "tavrik.observation.upper";
inline constexpr char kObservationCoordsPrefix[] = "tavrik.observation.coords.";
inline constexpr char kObservationSeriesRows[] = "tavrik.observation.series.rows";
inline constexpr char kObservationSeriesFrom[] = "tavrik.observation.series.from";
inline constexpr char kObservationSeriesTo[] = "tavrik.observation.series.to";

// Messages, plans and attachments.
inline constexpr char kCode[] = "tavrik.code";
inline constexpr char kTaskDataPrefix[] = "tavrik.task.data.";
inline constexpr char kPlanDigest[] = "tavrik.plan.digest";
inline constexpr char kFileID[] = "tavrik.file.id";
inline constexpr char kFileName[] = "tavrik.file.name";
inline constexpr char kFileSize[] = "tavrik.file.size";
inline constexpr char kFileMediaType[] = "tavrik.file.media_type";
inline constexpr char kPeripheralName[] = "tavrik.peripheral.name";

// The key of a node name: lower case, ASCII letters and digits kept, every
// run of other characters between two kept ones made one "-". A name with no
// letter or digit gives "".
std::string NodeKey(std::string_view name);

// "Started task %q".
std::string TaskStartBody(std::string_view name);

// "Task %q <phrase>", then ": " and the reason when there is one. The
// phrase of an outcome word other than pass, fail, skip, error, aborted and
// inconclusive is "stopped".
std::string TaskStopBody(std::string_view name, std::string_view outcome, std::string_view reason);

// "ERROR" for fail and error, else "INFO".
std::string TaskStopSeverity(std::string_view outcome);

// "Observed name=value", then " unit" when there is one, then " (fail)" or
// " (marginal)" for those verdicts.
std::string TaskObserveBody(std::string_view name, std::string_view value, std::string_view unit,
                            std::string_view verdict);

// The attribute key of one data pair: the prefix and the key unchanged.
std::string TaskDataKey(std::string_view key);

// The data pairs among a record's attributes as "key=value", in byte order.
std::vector<std::string> TaskDataPairs(const std::map<std::string, std::string>& attrs);

}  // namespace otelattrs
