#include "cli/cmd/tavrik/task/emit.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <ostream>

#include "cli/internal/cmdutil/env.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/netport/netport.h"
#include "common/pkg/otelattrs/otelattrs.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

constexpr char kDefaultEndpoint[] = "http://127.0.0.1:4318";
constexpr char kServiceName[] = "tavrikd";
constexpr char kScopeName[] = "tavrikd/task";
// For each export request; the collector is on the Station's own network.
constexpr std::chrono::seconds kExportTimeout{10};

bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string unescapeHost(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Sets host and port from "host:port" or "[v6]:port"; false when the port
// part is not digits (it may be empty).
bool splitHostPort(std::string_view hostPort, collectorURL& u) {
  auto split = netport::splitHostPort(hostPort);
  if (!split || (split->port && !isDigits(*split->port))) return false;
  u.host = unescapeHost(split->host);
  u.port = std::string(split->port.value_or(""));
  return true;
}

// Connects to one address before the deadline.
bool connects(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  const fd::Fd owned(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = owned.get();
  if (fd < 0) return false;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
  }
}

}  // namespace

std::optional<collectorURL> parseCollectorURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (const size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  collectorURL u;
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // no scheme before the colon
      u.scheme = textfmt::asciiLower(s.substr(0, i));
      rest = s.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    // "host:4318" reads as the scheme "host"; a colon in the first segment
    // of a URL without a scheme is refused.
    if (!u.scheme.empty()) return u;
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
    u.path = std::string(rest);
    return u;
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    if (!splitHostPort(authority, u)) return std::nullopt;
    u.hostPort = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

std::string collectorEndpoint() {
  std::string endpoint = Env::var("TAVRIK_OTLP_ENDPOINT");
  return endpoint.empty() ? kDefaultEndpoint : endpoint;
}

bool collectorReachable(const std::string& endpoint, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto u = parseCollectorURL(endpoint);
  if (!u || u->host.empty()) return false;
  std::string port = u->port;
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  if (!netport::parsePort(port)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(u->host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (const addrinfo* ai = found; ai != nullptr && !ok; ai = ai->ai_next) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    ok = connects(*ai, deadline);
  }
  ::freeaddrinfo(found);
  return ok;
}

std::string normalizeOTLPBase(std::string endpoint) {
  auto trimSlashes = [&] {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  };
  trimSlashes();
  const std::string logs = "/v1/logs";
  if (endpoint.size() >= logs.size() &&
      endpoint.compare(endpoint.size() - logs.size(), logs.size(), logs) == 0) {
    endpoint.resize(endpoint.size() - logs.size());
  }
  trimSlashes();
  return endpoint;
}

std::string jsonFields(const std::map<std::string, std::string>& pairs) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) out += ", ";
    first = false;
    out += textfmt::quote(k) + ": " + textfmt::quote(v);
  }
  return out + " }";
}

otlp::LogRecord taskRecord(const taskEvent& event, const std::string& sessionID,
                           std::chrono::system_clock::time_point now) {
  otlp::LogRecord r;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  r.timeUnixNano = ns.count() > 0 ? static_cast<uint64_t>(ns.count()) : 0;
  r.observedTimeUnixNano = r.timeUnixNano;
  const logLevel& level = levelSeverity(event.level);
  r.severityNumber = level.severity;
  r.severityText = std::string(level.text);
  r.body = event.body;
  r.eventName = event.name;
  if (!sessionID.empty()) r.attributes.emplace_back(otelattrs::kSessionID, sessionID);
  r.attributes.emplace_back(otelattrs::kUserID, otelattrs::kUserIDValue);
  if (!event.taskID.empty()) r.attributes.emplace_back(otelattrs::kTaskID, event.taskID);
  for (const auto& [k, v] : event.attrs) {
    if (!v.empty()) r.attributes.emplace_back(k, v);
  }
  // Data pairs keep empty values: "key=" is data too.
  for (const auto& [k, v] : event.pairs) r.attributes.emplace_back(otelattrs::TaskDataKey(k), v);
  return r;
}

void emitStdout(Env& env, const std::vector<taskEvent>& events) {
  for (const taskEvent& e : events) {
    std::string line;
    if (e.name == otelattrs::kEventPlan) {
      auto digest = e.attrs.find(otelattrs::kPlanDigest);
      line = "Declared plan " + (digest == e.attrs.end() ? std::string() : digest->second);
    } else if (e.name == otelattrs::kEventMessage) {
      line = "[" + e.level + "] " + e.body;
      if (!e.pairs.empty()) line += " " + jsonFields(e.pairs);
    } else {
      line = e.body;
    }
    std::ostream& w = e.level == "warn" || e.level == "error" ? env.err : env.out;
    w << line << "\n";
  }
  env.out.flush();
}

errs::Error emitOTLP(Env& env, const std::string& endpoint, const std::string& sessionID,
                     const std::vector<taskEvent>& events) {
  auto u = parseCollectorURL(normalizeOTLPBase(endpoint) + "/v1/logs");
  if (!u || u->host.empty()) {
    return errs::New("otlp exporter: no collector host in " + textfmt::quote(endpoint));
  }
  // Plain HTTP whatever the endpoint's scheme: the collector is the Station's own.
  auto exporter = otlp::Exporter::open("http://" + u->hostPort + u->path, kExportTimeout);
  if (!exporter) return errs::Wrap("otlp exporter: ", exporter.error());
  const otlp::Attributes resource = otlp::resourceAttributes(kServiceName);
  errs::Error last;
  for (const taskEvent& e : events) {
    const otlp::LogRecord record = taskRecord(e, sessionID, env.clock.now());
    if (auto err = (*exporter)->send(otlp::encodeExport(resource, kScopeName, {record}))) {
      last = err;
    }
  }
  exporter->reset();
  if (last) {
    env.err << "tavrik task: telemetry export failed: " << textfmt::terminalSafe(last.text())
            << "\n";
  }
  return {};
}

errs::Error flushEvents(Env& env, const std::vector<taskEvent>& events) {
  if (events.empty()) return {};
  const std::string endpoint = collectorEndpoint();
  if (collectorReachable(endpoint)) {
    return emitOTLP(env, endpoint, Env::var("TAVRIK_SESSION_ID"), events);
  }
  emitStdout(env, events);
  return {};
}

}  // namespace tavrik
