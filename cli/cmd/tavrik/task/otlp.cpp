/*
 * Encodes OTLP log export requests in the protobuf wire format by hand, builds the resource
 * attributes from the environment, and posts the encoded requests over HTTP. encodeExport nests
 * the messages from the inside out: each log record, then the scope logs, the resource logs and
 * the request are written as length-prefixed bytes of the level inside. Exporter::open creates the
 * HTTP client once, and every later send reuses that client with the timeout given at open.
 */
#include "cli/cmd/tavrik/task/otlp.h"

#include <algorithm>
#include <cstdlib>

#include "cli/internal/httpclient/httpclient.h"
#include "common/pkg/textfmt/textfmt.h"

namespace otlp {

namespace {

// ---- protobuf wire format ----

enum WireType { kVarint = 0, kFixed64 = 1, kBytes = 2 };

void putVarint(std::string& out, uint64_t v) {
  // Seven bits go into each byte, least significant first, with the high bit marking that more
  // follow: 300 is written as 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putTag(std::string& out, int field, WireType type) {
  // A tag is the field number shifted left by three, ORed with the wire type: field 1 as bytes
  // gives 0x0A.
  putVarint(out, (static_cast<uint64_t>(field) << 3) | type);
}

void putBytes(std::string& out, int field, const std::string& bytes) {
  putTag(out, field, kBytes);
  // Strings and embedded messages are both written as a length prefix followed by the raw bytes.
  putVarint(out, bytes.size());
  out += bytes;
}

void putFixed64(std::string& out, int field, uint64_t v) {
  putTag(out, field, kFixed64);
  // A fixed64 is written as eight bytes, least significant first.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// AnyValue { string string_value = 1; ... }: set, so written even when empty.
std::string stringValue(const std::string& s) {
  std::string out;
  putBytes(out, 1, s);
  return out;
}

// KeyValue { string key = 1; AnyValue value = 2; }
std::string keyValue(const std::string& key, const std::string& value) {
  std::string out;
  putBytes(out, 1, key);
  putBytes(out, 2, stringValue(value));
  return out;
}

// LogRecord { fixed64 time_unix_nano = 1; SeverityNumber severity_number = 2;
// string severity_text = 3; AnyValue body = 5; repeated KeyValue attributes = 6;
// fixed64 observed_time_unix_nano = 11; string event_name = 12; }
std::string logRecord(const LogRecord& r) {
  std::string out;
  // Zero or empty fields are left out, as proto3 treats them as defaults; the body, by contrast,
  // is always written, even when empty.
  if (r.timeUnixNano != 0) putFixed64(out, 1, r.timeUnixNano);
  if (r.severityNumber != 0) {
    putTag(out, 2, kVarint);
    putVarint(out, static_cast<uint64_t>(r.severityNumber));
  }
  if (!r.severityText.empty()) putBytes(out, 3, r.severityText);
  putBytes(out, 5, stringValue(r.body));
  // Attributes are written in the order of the vector, and every value is wrapped as a string
  // AnyValue.
  for (const auto& [k, v] : r.attributes) putBytes(out, 6, keyValue(k, v));
  if (r.observedTimeUnixNano != 0) putFixed64(out, 11, r.observedTimeUnixNano);
  if (!r.eventName.empty()) putBytes(out, 12, r.eventName);
  return out;
}

// The text with its %XX escapes decoded; a broken escape keeps the text as it is.
std::string percentDecode(const std::string& s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two hex digits after it, so "%4" or a trailing "%" makes the whole input come
    // back undecoded; "a%2Cb" decodes to "a,b".
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return s;
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

std::string encodeExport(const Attributes& resource, const std::string& scopeName,
                         const std::vector<LogRecord>& records) {
  // Resource { repeated KeyValue attributes = 1; }
  std::string res;
  for (const auto& [k, v] : resource) putBytes(res, 1, keyValue(k, v));
  // InstrumentationScope { string name = 1; }
  std::string scope;
  // With no scope name the scope message is empty, but it is still written below as a zero-length
  // field.
  if (!scopeName.empty()) putBytes(scope, 1, scopeName);
  // ScopeLogs { InstrumentationScope scope = 1; repeated LogRecord log_records = 2; }
  std::string scopeLogs;
  putBytes(scopeLogs, 1, scope);
  for (const LogRecord& r : records) putBytes(scopeLogs, 2, logRecord(r));
  // ResourceLogs { Resource resource = 1; repeated ScopeLogs scope_logs = 2; }
  std::string resourceLogs;
  putBytes(resourceLogs, 1, res);
  putBytes(resourceLogs, 2, scopeLogs);
  // ExportLogsServiceRequest { repeated ResourceLogs resource_logs = 1; }
  std::string out;
  putBytes(out, 1, resourceLogs);
  return out;
}

Attributes resourceAttributes(const std::string& serviceName) {
  std::vector<std::pair<std::string, std::string>> attrs;
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    // Items without '=' or with an empty key after trimming are skipped; the value is trimmed
    // before it is decoded.
    for (const std::string& item : textfmt::split(env, ",")) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string key(textfmt::trimSpace(item.substr(0, eq)));
      if (key.empty()) continue;
      const std::string raw(textfmt::trimSpace(item.substr(eq + 1)));
      std::string value = percentDecode(raw);
      // A later pair of the same key wins.
      std::erase_if(attrs, [&](const auto& a) { return a.first == key; });
      attrs.emplace_back(std::move(key), std::move(value));
    }
  }
  // Any service.name from the environment is dropped, so the argument always sets it.
  std::erase_if(attrs, [](const auto& a) { return a.first == "service.name"; });
  attrs.emplace_back("service.name", serviceName);
  // After removing duplicates the keys are unique, so the unstable sort still gives one fixed
  // order.
  std::sort(attrs.begin(), attrs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return attrs;
}

struct Exporter::Impl {
  // The client lives as long as the Exporter, so sends reuse it instead of setting up a new one
  // each time.
  httpclient::Client client;
  std::chrono::milliseconds timeout;
};

Exporter::Exporter(std::string url, std::unique_ptr<Impl> impl)
    : url_(std::move(url)), impl_(std::move(impl)) {}

Exporter::~Exporter() = default;

errs::Result<std::unique_ptr<Exporter>> Exporter::open(std::string url,
                                                       std::chrono::milliseconds timeout) {
  auto client = httpclient::Client::make();
  // Failing to create the client fails open, so an Exporter always holds a working client.
  if (!client.ok()) return client.error();
  return std::unique_ptr<Exporter>(
      new Exporter(std::move(url), std::make_unique<Impl>(Impl{std::move(*client), timeout})));
}

errs::Error Exporter::send(const std::string& request) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url_;
  // The collector is spoken to in plain HTTP, straight, whatever the
  // environment says about proxies.
  req.scheme = httpclient::Scheme::kAny;
  req.useEnvProxy = false;
  // The timeout given at open applies to each request separately.
  req.timeout = impl_->timeout;
  req.userAgent = "tavrik";
  req.headers = {"Content-Type: application/x-protobuf"};
  req.body = request;
  // The export needs nothing of the answer but its status.
  req.maxBody = 4096;
  req.truncateBody = true;
  // A default context is passed, so only the timeout bounds the call.
  auto resp = impl_->client.send(callctx::Context(), req);
  const std::string prefix = "failed to send logs to " + url_ + ": ";
  if (!resp.ok()) return errs::New(prefix + resp.error().unwrap().text());
  // Any answer outside 200 to 299 counts as a failure, and the status goes into the error text.
  if (resp->status < 200 || resp->status > 299) {
    return errs::New(prefix + "HTTP status " + std::to_string(resp->status));
  }
  return {};
}

}  // namespace otlp
