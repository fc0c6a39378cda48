// A small HTTP/1.1 server on 127.0.0.1 for one-shot callbacks, such as a
// browser coming back from a sign-in page. It serves GET and HEAD on a few
// fixed paths, one request per connection, and closes every connection after
// its reply. One thread polls the listener and all connections.
//
//   auto srv = loopback::Server::listen({});
//   srv->serve({{"/callback", [](const loopback::Request& r) { ... }}});
//   ...
//   srv->stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace loopback {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET" or "HEAD": handlers see no other
  std::string target;  // as sent
  std::string path;    // percent-decoded, without the query
  Pairs query;         // decoded, in the order sent
  Pairs headers;       // names as sent, values without surrounding blanks

  // The first value of a query parameter; "" when it is absent.
  std::string param(std::string_view name) const;
  // The first value of a header, its name compared ignoring case; "" when absent.
  std::string header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType;  // no Content-Type header when empty
  std::string body;
};

// Runs on the serving thread; a reply goes out only once it returns.
using Handler = std::function<Response(const Request&)>;

struct Options {
  int port = 0;  // 0: a free port the system picks
  // A connection that has sent nothing yet.
  std::chrono::milliseconds idleTimeout{5000};
  // The whole request head, from its first byte; then 408.
  std::chrono::milliseconds readTimeout{15000};
  // Sending one reply.
  std::chrono::milliseconds writeTimeout{15000};
  // After a reply, what the client still sends is read and dropped until
  // it closes or this long, so that closing with unread bytes does not
  // reset the connection before the client has read the reply.
  std::chrono::milliseconds lingerTimeout{1000};
  // Replies still going out when serving stops.
  std::chrono::milliseconds stopGrace{2000};
  size_t maxRequestLine = 8192;  // longer: 414
  size_t maxHeadBytes = 65536;   // the request line and all headers; more: 431
  size_t maxHeaders = 100;       // more: 431
  size_t maxConnections = 64;    // more wait in the listen queue
  // Called on the serving thread when serving ends on a failure of the
  // listener (not when it is stopped).
  std::function<void(errs::Error)> onFailure;
  // The time the limits above and stopAfter are measured on; the steady
  // clock when unset. Such a clock moves without waking the server, so it
  // then looks at it every few milliseconds.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class Server {
 public:
  // Listens on 127.0.0.1:options.port; connections queue until serve.
  // Failure: "listen tcp 127.0.0.1:<port>: <reason>".
  static errs::Result<std::unique_ptr<Server>> listen(Options options);

  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;

  // Serves the handlers by exact path on a thread of its own; only the first call counts.
  // Another path gets 404, another method on a served path 405.
  void serve(std::map<std::string, Handler> routes);

  // Stops taking connections and requests after d (the earliest of all
  // calls counts); replies under way get stopGrace to go out. Safe from a handler.
  void stopAfter(std::chrono::milliseconds d);

  // Stops now and waits for the serving thread, at most about stopGrace.
  // Repeatable; from a handler it only asks.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// %XX escapes decoded (and '+' as a blank when plusIsSpace); a malformed
// escape stays as it stands.
std::string percentDecode(std::string_view s, bool plusIsSpace);

// name=value pairs split at '&', each decoded; a pair without '=' has an
// empty value, empty pairs are skipped.
Pairs parseQuery(std::string_view query);

}  // namespace loopback
