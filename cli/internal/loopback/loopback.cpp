/*
 * Serves HTTP/1.1 requests on the loopback address from one thread that polls the listener, an
 * eventfd and every connection. listen opens both descriptors, serve starts the thread running
 * Impl::run, and stop or stopAfter record a stop time under the mutex and wake the poll through
 * the eventfd. A connection moves from reading to writing to lingering: readFrom feeds bytes to
 * advance, which parses the head one line at a time, and then dispatch or an error picks the
 * reply. writeTo sends the reply, half-closes the socket and lets drain discard whatever the
 * client still sends.
 */
#include "cli/internal/loopback/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/netport/netport.h"

namespace loopback {

namespace {

using Clock = std::chrono::steady_clock;

// Accepting pauses this long when the process is out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The longest poll under a clock of the caller's.
constexpr auto kGivenClockLook = std::chrono::milliseconds(5);

// Any status not listed gets an empty phrase, so 418 renders as "HTTP/1.1 418 " followed by CRLF,
// with the trailing blank kept.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// Accepts the HTTP token characters; the '\0' test is needed because strchr also finds the
// string's terminating NUL.
bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// An empty string is not a token, so a request line starting with a blank or a header line
// starting with ':' fails.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Controls other than a tab have no place in a request head.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// Returns -1 for anything but a hex digit, which percentDecode takes as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds only ASCII A-Z (adding 32 turns 'A' into 'a'); every other byte must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Strips only spaces and tabs; other whitespace has already been refused by hasControl.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A status outside 100..999 is sent as 500 Internal Server Error. Content-Length is always the
// body's size, even when withBody is false, so a HEAD reply carries the length its GET would have.
std::string renderReply(const Response& res, bool withBody) {
  int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (!res.contentType.empty()) out += "Content-Type: " + res.contentType + "\r\n";
  if (status == 405) out += "Allow: GET, HEAD\r\n";
  out += "\r\n";
  if (withBody) out += res.body;
  return out;
}

// The state of one accepted connection; deadline means idle, read, write or linger time depending
// on the state and on started.
struct Conn {
  enum class State { kReading, kWriting, kLingering };

  fd::Fd fd;
  State state = State::kReading;
  Clock::time_point deadline;
  bool started = false;  // a byte has arrived
  std::string in;
  // Each call to advance resumes at this offset, so every byte is scanned for '\n' only once
  // however the data is split.
  size_t scanned = 0;  // bytes of `in` taken as whole lines
  bool haveRequestLine = false;
  // Counts header lines so far, checked against maxHeaders before each new one is parsed.
  size_t headerCount = 0;
  Request req;
  std::string out;
  // How much of out has been sent; writeTo resumes from here after a partial send.
  size_t sent = 0;
};

}  // namespace

// Linear search that returns the first value whose name matches exactly.
std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

// Linear search that returns the first header whose name matches ignoring ASCII case.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

// Decodes bytes in a single pass; a decoded byte is never looked at again, so "%2b" stays '+' even
// when plusIsSpace is set, and "%00" yields a NUL byte.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more bytes after '%': a "%4" at the end fails this test and is copied as
    // it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// Splits at '&' and then at the first '=', so "code=a=b&&=v&" gives (code, "a=b") and ("", "v"),
// while the empty pieces are dropped.
Pairs parseQuery(std::string_view query) {
  Pairs out;
  size_t pos = 0;
  // Using <= visits the piece after the last '&' as well; moving pos to amp + 1 past the end stops
  // the loop. An empty query makes one empty piece and no pairs.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out.emplace_back(
          percentDecode(pair.substr(0, eq), true),
          eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true));
    }
    pos = amp + 1;
  }
  return out;
}

struct Server::Impl {
  Options opt;
  fd::Fd listener;
  fd::Fd wake;  // an eventfd that interrupts poll
  int port = 0;
  // Set by serve before the thread starts and read only on the serving thread afterwards.
  std::map<std::string, Handler> routes;
  std::thread thread;

  // Guards only stopAt, which both callers and the serving thread touch.
  std::mutex mu;
  std::optional<Clock::time_point> stopAt;  // guarded by mu

  Clock::time_point now() const { return opt.now ? opt.now() : Clock::now(); }

  std::optional<Clock::time_point> stopTime() {
    std::lock_guard<std::mutex> lock(mu);
    return stopAt;
  }

  // Keeps the earliest stop time asked for, then adds 1 to the eventfd counter so a poll that is
  // waiting returns and sees the new time.
  void requestStop(Clock::time_point at) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!stopAt || at < *stopAt) stopAt = at;
    }
    uint64_t one = 1;
    if (::write(wake.get(), &one, sizeof one) < 0) {
      // The counter is already set: poll wakes anyway.
    }
  }

  void run();
  // Takes the new connections the listener holds; false on a failure that ends serving.
  bool acceptAll(std::list<Conn>& conns, Clock::time_point& pausedUntil);
  // Reads what a connection sent; false once it is to be closed.
  bool readFrom(Conn& c);
  bool writeTo(Conn& c);
  bool drain(Conn& c);
  // Parses the lines that have arrived; sets the reply once the head is
  // complete or wrong.
  void advance(Conn& c);
  void dispatch(Conn& c);
  void reply(Conn& c, const Response& res, bool withBody = true);
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops and joins the serving thread, so the Impl the thread points to outlives it.
Server::~Server() { stop(); }

int Server::port() const { return impl_->port; }

errs::Result<std::unique_ptr<Server>> Server::listen(Options options) {
  const std::string address = "127.0.0.1:" + std::to_string(options.port);
  auto failure = [&](int err) {
    return errs::New("listen tcp " + address + ": " + errs::SystemText(err));
  };
  // A nonzero port is checked through its decimal text before htons would cut it to 16 bits; 70000
  // or -1 therefore fails instead of wrapping.
  if (options.port != 0) {
    if (auto port = netport::parsePort(std::to_string(options.port)); !port) {
      return errs::Wrap("listen tcp " + address + ": ", port.error());
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->listener = fd::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->listener.valid()) return failure(errno);
  int one = 1;
  // SO_REUSEADDR lets a port just given back be bound again.
  if (::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return failure(errno);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener.get(), SOMAXCONN) != 0) {
    return failure(errno);
  }
  socklen_t len = sizeof addr;
  // Reads back the bound address to learn the port the system picked when options.port is 0.
  if (::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return failure(errno);
  }
  impl->port = ntohs(addr.sin_port);
  impl->wake = fd::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake.valid()) return failure(errno);
  impl->opt = std::move(options);
  // opt is moved in last, so the failure lambda keeps using the address text built from options.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// A second call returns at once and keeps the first routes.
void Server::serve(std::map<std::string, Handler> routes) {
  if (impl_->thread.joinable()) return;
  impl_->routes = std::move(routes);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

void Server::stopAfter(std::chrono::milliseconds d) { impl_->requestStop(impl_->now() + d); }

// Called on the serving thread itself (from a handler), it only records the stop; run returns
// later on its own.
void Server::stop() {
  impl_->requestStop(impl_->now());
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

// Each pass checks for a stop, expires deadlines, polls, serves the ready connections and then
// accepts new ones.
void Server::Impl::run() {
  std::list<Conn> conns;
  bool stopping = false;
  Clock::time_point graceEnd;
  Clock::time_point acceptPausedUntil;  // accepting waits until then
  std::vector<pollfd> fds;
  for (;;) {
    auto now = this->now();
    std::optional<Clock::time_point> at = stopTime();
    // Stopping starts once; later stop requests cannot move graceEnd.
    if (!stopping && at && now >= *at) {
      // No more connections or requests; replies under way may finish.
      stopping = true;
      graceEnd = now + opt.stopGrace;
      // Closing the listener makes new connects fail; reading connections are closed at once, even
      // those in the middle of a head.
      listener.reset();
      conns.remove_if([](const Conn& c) { return c.state == Conn::State::kReading; });
    }
    // Returning destroys conns, which closes every remaining socket, including replies still cut
    // short.
    if (stopping && (conns.empty() || now >= graceEnd)) return;

    // A started read that runs out gets a 408 and a fresh write deadline; a connection that never
    // sent a byte, or a write or linger that runs out, is closed.
    for (auto it = conns.begin(); it != conns.end();) {
      if (now < it->deadline) {
        ++it;
      } else if (it->state == Conn::State::kReading && it->started) {
        reply(*it, Response{408, "", ""});
        ++it;
      } else {
        it = conns.erase(it);
      }
    }

    fds.clear();
    fds.push_back({wake.get(), POLLIN, 0});
    bool paused = now < acceptPausedUntil;
    // At maxConnections the listener is left out of the poll, so new clients wait in the kernel's
    // queue.
    bool pollListener = listener.valid() && !paused && conns.size() < opt.maxConnections;
    if (pollListener) fds.push_back({listener.get(), POLLIN, 0});
    const size_t firstConn = fds.size();
    // With no deadline at all, the poll still wakes after an hour.
    Clock::time_point until = now + std::chrono::hours(1);
    for (const Conn& c : conns) {
      fds.push_back(
          {c.fd.get(), static_cast<short>(c.state == Conn::State::kWriting ? POLLOUT : POLLIN), 0});
      until = std::min(until, c.deadline);
    }
    if (stopping) until = std::min(until, graceEnd);
    if (!stopping && at) until = std::min(until, *at);
    if (paused && listener.valid()) until = std::min(until, acceptPausedUntil);
    // Rounding up keeps poll from returning just before a deadline: 0.3 ms left waits 1 ms, not 0.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    // A caller's clock moves without any event, so the loop looks at it at least every 5 ms.
    if (opt.now) wait = std::min(wait, kGivenClockLook);
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (opt.onFailure) opt.onFailure(errs::New("poll: " + errs::SystemText(errno)));
      return;
    }
    // A timeout only needs the deadlines rechecked at the top of the loop.
    if (n == 0) continue;
    // Reading resets the eventfd counter; left set, it would make every later poll return at once.
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      if (::read(wake.get(), &count, sizeof count) < 0) {
        // Already drained.
      }
    }
    // Only the connections polled this round: acceptAll appends new ones.
    auto it = conns.begin();
    // conns and fds[firstConn..] were filled in the same order, so the iterator stays paired with
    // index i.
    for (size_t i = firstConn; i < fds.size(); ++i) {
      bool keep = true;
      if (fds[i].revents != 0) {
        switch (it->state) {
          case Conn::State::kReading:
            keep = readFrom(*it);
            break;
          case Conn::State::kWriting:
            keep = writeTo(*it);
            break;
          case Conn::State::kLingering:
            keep = drain(*it);
            break;
        }
      }
      // erase returns the next element, keeping the pairing for the rest of the loop.
      it = keep ? std::next(it) : conns.erase(it);
    }
    // Accepting happens after the walk so new connections cannot disturb it; a fatal accept error
    // ends serving.
    if (pollListener && fds[1].revents != 0 && !acceptAll(conns, acceptPausedUntil)) return;
  }
}

// Accepts until the kernel has no more pending connections or the limit is reached; each new
// connection gets the idle deadline.
bool Server::Impl::acceptAll(std::list<Conn>& conns, Clock::time_point& pausedUntil) {
  while (conns.size() < opt.maxConnections) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Conn& c = conns.emplace_back();
      c.fd = fd::Fd(fd);
      c.deadline = now() + opt.idleTimeout;
      continue;
    }
    int err = errno;
    switch (err) {
      case EAGAIN:
        return true;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        // These failures concern a single pending connection, so the next one is tried.
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory, the listener stays readable; pausing keeps the loop from
        // spinning on it.
        pausedUntil = now() + kAcceptPause;
        return true;
      default:
        if (opt.onFailure) {
          opt.onFailure(errs::New("accept on 127.0.0.1:" + std::to_string(port) + ": " +
                                  errs::SystemText(err)));
        }
        return false;
    }
  }
  return true;
}

// Reads until the socket would block; true keeps the connection, and false (end of stream or
// another error) has it closed.
bool Server::Impl::readFrom(Conn& c) {
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (got == 0) return false;  // closed before a whole request
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // The first byte replaces the idle deadline with the read deadline, so readTimeout covers the
    // whole head from there.
    if (!c.started) {
      c.started = true;
      c.deadline = now() + opt.readTimeout;
    }
    c.in.append(buf, static_cast<size_t>(got));
    advance(c);
    // Once a reply is chosen, any further bytes are left for drain to discard.
    if (c.state != Conn::State::kReading) return true;
  }
}

// Sends until done or until the socket would block; false on another error closes the connection.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool Server::Impl::writeTo(Conn& c) {
  while (c.sent < c.out.size()) {
    ssize_t put = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.sent += static_cast<size_t>(put);
  }
  ::shutdown(c.fd.get(), SHUT_WR);
  c.state = Conn::State::kLingering;
  c.deadline = now() + opt.lingerTimeout;
  c.out.clear();
  c.in.clear();
  return true;
}

// Discards input until the client closes (false) or the socket would block (true); an EINTR keeps
// the connection for the next poll.
bool Server::Impl::drain(Conn& c) {
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (got == 0) return false;
    if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Parses each complete CRLF line once, from scanned on; it returns when the data runs out or after
// reply or dispatch has set the output.
void Server::Impl::advance(Conn& c) {
  for (;;) {
    size_t nl = c.in.find('\n', c.scanned);
    if (nl == std::string::npos) {
      // A partial line: is it already too long?
      if (!c.haveRequestLine && c.in.size() - c.scanned > opt.maxRequestLine + 1) {
        return reply(c, Response{414, "", ""});
      }
      if (c.in.size() > opt.maxHeadBytes) return reply(c, Response{431, "", ""});
      return;
    }
    std::string_view line(c.in.data() + c.scanned, nl - c.scanned);
    c.scanned = nl + 1;
    // Only CRLF ends a line; a bare LF, which also makes an empty line here, gets 400.
    if (line.empty() || line.back() != '\r') return reply(c, Response{400, "", ""});
    line.remove_suffix(1);
    if (!c.haveRequestLine && line.size() > opt.maxRequestLine) {
      return reply(c, Response{414, "", ""});
    }
    // scanned counts every byte through this line, any leading blank lines included.
    if (c.scanned > opt.maxHeadBytes) return reply(c, Response{431, "", ""});
    // Runs after the CR is removed, so NUL and other controls anywhere in a line get 400.
    if (hasControl(line)) return reply(c, Response{400, "", ""});
    if (!c.haveRequestLine) {
      if (line.empty()) continue;  // blank lines before a request are allowed
      size_t sp1 = line.find(' ');
      // Exactly two blanks are allowed; "GET  /x HTTP/1.1" finds a third one and gets 400.
      size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return reply(c, Response{400, "", ""});
      }
      std::string_view method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string_view version = line.substr(sp2 + 1);
      if (!isToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return reply(c, Response{400, "", ""});
      }
      // Copied into strings because c.in may reallocate when more data is appended.
      c.req.method = method;
      c.req.target = target;
      c.haveRequestLine = true;
      continue;
    }
    // The blank line ends the head; any bytes after it, such as a second request, are never
    // parsed.
    if (line.empty()) return dispatch(c);
    if (++c.headerCount > opt.maxHeaders) return reply(c, Response{431, "", ""});
    size_t colon = line.find(':');
    // The name must be a token, so a blank before the colon or a folded continuation line gets
    // 400.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return reply(c, Response{400, "", ""});
    }
    c.req.headers.emplace_back(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
  }
}

// Strips a fragment, splits off the query, and matches the percent-decoded path exactly, so
// "/%63allback" finds "/callback". The path is looked up before the method is checked: an unknown
// path is 404 for any method, a known one 405 for anything but GET or HEAD.
void Server::Impl::dispatch(Conn& c) {
  Request& req = c.req;
  std::string_view target = req.target;
  target = target.substr(0, target.find('#'));
  size_t mark = target.find('?');
  req.path = percentDecode(target.substr(0, mark), false);
  if (mark != std::string_view::npos) req.query = parseQuery(target.substr(mark + 1));
  auto route = routes.find(req.path);
  if (route == routes.end()) return reply(c, Response{404, "", ""});
  bool head = req.method == "HEAD";
  if (req.method != "GET" && !head) return reply(c, Response{405, "", ""});
  Response res;
  // A handler that throws a std::exception gets a 500 reply.
  try {
    res = route->second(req);
  } catch (const std::exception&) {
    res = Response{500, "", ""};
  }
  reply(c, res, !head);
}

// Replaces any earlier output and starts the write deadline; the next poll waits for POLLOUT.
void Server::Impl::reply(Conn& c, const Response& res, bool withBody) {
  c.out = renderReply(res, withBody);
  c.sent = 0;
  c.state = Conn::State::kWriting;
  c.deadline = now() + opt.writeTimeout;
}

}  // namespace loopback
