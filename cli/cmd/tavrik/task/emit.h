// Sending task records: as OTLP/HTTP log records to the Station's log
// collector when one answers, else as text lines on standard output (info
// and debug) and standard error (warn and error).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tavrik/task/otlp.h"
#include "cli/cmd/tavrik/task/record.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

// How long the collector has to accept a TCP connection.
inline constexpr std::chrono::milliseconds kCollectorProbeTimeout{400};

// A URL as far as the collector's address needs it: the scheme, the host
// and port as written, the host alone and the path. None when the text is
// no URL; a URL such as "localhost:4318" (no "//") has an empty host.
struct collectorURL {
  std::string scheme;
  std::string hostPort;  // "[::1]:4318", "collector", "10.0.0.2:4318"
  std::string host;      // without brackets or port
  std::string port;      // "" when none is given
  std::string path;
};
std::optional<collectorURL> parseCollectorURL(std::string_view text);

// TAVRIK_OTLP_ENDPOINT when set and not empty, else http://127.0.0.1:4318.
std::string collectorEndpoint();

// Whether a TCP connection to the endpoint's host is accepted within
// timeout. A host without a port is dialled at 443 for https, else 80. An
// endpoint that does not parse, has no host, or has a port
// netport::parsePort refuses, is not reachable.
bool collectorReachable(const std::string& endpoint,
                        std::chrono::milliseconds timeout = kCollectorProbeTimeout);

// The endpoint without trailing slashes and without a final "/v1/logs".
std::string normalizeOTLPBase(std::string endpoint);

// { "key": "value", ... } with the keys in byte order, each text quoted
// with its quotes, backslashes and unprintable characters escaped.
std::string jsonFields(const std::map<std::string, std::string>& pairs);

// The OTLP form of one record, taken at now.
otlp::LogRecord taskRecord(const taskEvent& event, const std::string& sessionID,
                           std::chrono::system_clock::time_point now);

// One line per record on env.out (debug, info) or env.err (warn, error).
void emitStdout(Env& env, const std::vector<taskEvent>& events);

// Exports each record by itself to the collector at endpoint (plain HTTP,
// path /v1/logs under it). Records the collector refuses are reported once
// on env.err, with the last failure, and do not fail the verb; failing to
// set the exporter up does.
[[nodiscard]] errs::Error emitOTLP(Env& env, const std::string& endpoint,
                                   const std::string& sessionID,
                                   const std::vector<taskEvent>& events);

// Sends the records to the collector when it answers, else prints them.
[[nodiscard]] errs::Error flushEvents(Env& env, const std::vector<taskEvent>& events);

}  // namespace tavrik
