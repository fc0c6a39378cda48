// OpenTelemetry log records over OTLP/HTTP: the protobuf encoding of an
// export request and a sender of such requests over the program's HTTP
// client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace otlp {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// One log record; every attribute value is a string.
struct LogRecord {
  uint64_t timeUnixNano = 0;
  uint64_t observedTimeUnixNano = 0;
  int severityNumber = 0;
  std::string severityText;
  std::string body;
  std::string eventName;
  Attributes attributes;
};

// An ExportLogsServiceRequest of one resource and one instrumentation scope
// holding the records, in the protobuf wire format.
std::string encodeExport(const Attributes& resource, const std::string& scopeName,
                         const std::vector<LogRecord>& records);

// The attributes of OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values
// percent-decoded) with service.name set to serviceName over them, sorted by
// key.
Attributes resourceAttributes(const std::string& serviceName);

// Sends export requests to one URL, plain HTTP, one connection kept open
// from request to request.
class Exporter {
 public:
  // Fails when libcurl cannot be loaded or set up.
  static errs::Result<std::unique_ptr<Exporter>> open(std::string url,
                                                      std::chrono::milliseconds timeout);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // POSTs one encoded request; an error when it cannot be sent or the
  // answer's status is not 2xx.
  [[nodiscard]] errs::Error send(const std::string& request);

  const std::string& url() const { return url_; }

 private:
  struct Impl;
  Exporter(std::string url, std::unique_ptr<Impl> impl);
  std::string url_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace otlp
