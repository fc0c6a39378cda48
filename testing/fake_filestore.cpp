/*
 * Fakes a part-by-part upload store for tests. Four routes on the FakeCloud (HEAD, start, sign,
 * complete) and a separate TLS part server that takes PUTs all work on one Impl, whose mutex
 * guards every map and counter. start creates or resumes an upload keyed by route and sha, sign
 * hands out part URLs on the part server, each PUT stores one part, and complete joins parts
 * 1..partCount into held. FileStoreOptions, changed through configure, script the answers. A
 * condition variable lets PUTs block until stop or wait at a gate that letGo opens.
 */
#include "testing/fake_filestore.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace testkit {

namespace {

using json = nlohmann::json;

// Group 1 is the route name and group 2 the 64-character lowercase hex sha. The upload routes
// append a third group for the upload id.
constexpr char kRoutes[] = "/api/v1/(runbook-bundles|runbook-inputs)/([0-9a-f]{64})";

// Setup failures print a message and abort the process rather than record a test failure.
[[noreturn]] void storeDie(const std::string& what) {
  std::fprintf(stderr, "fake_filestore: %s\n", what.c_str());
  std::abort();
}

}  // namespace

struct FakeFileStore::Impl {
  using Groups = std::vector<std::string>;
  // parts maps a part number, counted from 1, to the bytes received. attempts counts PUTs per
  // part. signings counts the URLs signed per part, and that count becomes the URL's sig value.
  struct Upload {
    std::string route;
    std::string sha;
    std::string filename;
    int64_t size = 0;
    int64_t partSize = 0;
    int64_t partCount = 0;
    std::map<int64_t, std::string> parts;
    std::map<int64_t, int> attempts;
    std::map<int64_t, int> signings;
  };

  FakeCloud& cloud;
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // the gate, the stop
  bool stopping = false;
  int atGate = 0;  // PUTs at the gate not let go yet
  int passes = 0;  // let go, not yet gone through
  FileStoreOptions opts;
  std::map<std::string, std::string> held;     // route + "/" + sha → bytes
  std::map<std::string, Upload> uploads;       // by id
  std::map<std::string, std::string> current;  // route + "/" + sha → the open upload's id
  // Counter behind the ids "up-1", "up-2" and so on, shared by start and begin.
  int nextUpload = 0;
  std::vector<PartPut> putLog;
  // inFlight counts PUTs from their logging until their wait ends; maxInFlight is its highest
  // value so far.
  int inFlight = 0;
  int maxInFlight = 0;
  size_t firstRequest = 0;  // the cloud's requests before the store was made are not its own

  // TLS server using the test CA's server certificate and key.
  httplib::SSLServer parts;
  int partsPort = 0;
  std::thread partsThread;

  Impl(FakeCloud& c, const TestCA& ca)
      : cloud(c), parts(ca.server().certFile.c_str(), ca.server().keyFile.c_str()) {}

  static std::string key(const std::string& route, const std::string& sha) {
    return route + "/" + sha;
  }

  // An answer the options put in place of the real one; true when given.
  bool scripted(const std::string& what, httplib::Response& res) {
    // unavailable is checked before errorOn, so a 503 wins over a scripted error on the same
    // request.
    if (opts.unavailable) {
      res.status = 503;
      res.set_content("{\"error\":\"no store\"}", "application/json");
      return true;
    }
    if (opts.errorOn == what) {
      res.status = opts.errorStatus;
      res.set_content(opts.errorBody, "application/json");
      return true;
    }
    return false;
  }

  // Checks run in this order: scripted answers, then the headStatus override, then a 404 when
  // nothing is held, then 200 with a Content-Length.
  void head(const httplib::Request&, const Groups& g, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    if (scripted("head", res)) return;
    if (opts.headStatus != 0) {
      res.status = opts.headStatus;
      return;
    }
    auto it = held.find(key(g[0], g[1]));
    if (it == held.end()) {
      res.status = 404;
      return;
    }
    res.status = 200;
    if (opts.headWithoutLength) {
      // A chunked answer announces no length.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    // A headLength of 0 or more lets the announced length differ from the held size.
    const int64_t length =
        opts.headLength >= 0 ? opts.headLength : static_cast<int64_t>(it->second.size());
    res.set_header("Content-Length", std::to_string(length));
  }

  // startAnswer replaces the whole answer. A body that is not a JSON object counts as empty, so
  // size and filename default to 0 and "". A file already held answers exists:true without opening
  // an upload. Otherwise the open upload for route and sha is resumed. It keeps the size and part
  // size from when it was created, while filename is overwritten on each start.
  void start(const httplib::Request& req, const Groups& g, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    if (scripted("start", res)) return;
    if (!opts.startAnswer.empty()) {
      res.set_content(opts.startAnswer, "application/json");
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) body = json::object();
    EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
    const std::string k = key(g[0], g[1]);
    if (held.count(k) != 0) {
      res.set_content(json{{"exists", true}}.dump(), "application/json");
      return;
    }
    std::string id;
    if (auto it = current.find(k); it != current.end()) {
      id = it->second;
    } else {
      id = "up-" + std::to_string(++nextUpload);
      Upload u;
      u.route = g[0];
      u.sha = g[1];
      u.size = body.value("size", int64_t{0});
      u.partSize = opts.partSize;
      // Rounds up. Size 10 with partSize 4 gives 3 parts, and size 0 gives 0 parts, so completing
      // it stores empty bytes. partSize is read from the options only when the upload is created.
      u.partCount = (u.size + u.partSize - 1) / u.partSize;
      uploads[id] = u;
      current[k] = id;
    }
    Upload& u = uploads[id];
    u.filename = body.value("filename", std::string());
    // Part numbers come out ascending because parts is a std::map.
    std::vector<int64_t> have;
    for (const auto& [n, bytes] : u.parts) have.push_back(n);
    res.set_content(json{{"exists", false},
                         {"upload_id", id},
                         {"part_size", u.partSize},
                         {"part_count", u.partCount},
                         {"uploaded_parts", have}}
                        .dump(),
                    "application/json");
  }

  // The sig counts signings per part: the first URL for part 2 carries sig=1 and a re-sign carries
  // sig=2. signaturesExpire refuses only sig "1". rewriteSigned is applied last, to the finished
  // URL.
  std::string signedURL(const std::string& id, Upload& u, int64_t n) {
    int sig = ++u.signings[n];
    std::string url = "https://127.0.0.1:" + std::to_string(partsPort) + "/parts/" + id + "/" +
                      std::to_string(n) + "?sig=" + std::to_string(sig);
    return opts.rewriteSigned ? opts.rewriteSigned(url) : url;
  }

  // g[2] is the upload id. Each number in part_numbers gets its own freshly signed URL.
  void sign(const httplib::Request& req, const Groups& g, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    if (scripted("sign", res)) return;
    auto it = uploads.find(g[2]);
    if (it == uploads.end()) {
      res.status = 404;
      res.set_content("{\"error\":\"no such upload\"}", "application/json");
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    json out = json::array();
    for (const auto& n : body["part_numbers"]) {
      out.push_back({{"number", n}, {"url", signedURL(it->first, it->second, n.get<int64_t>())}});
    }
    res.set_content(json{{"parts", out}}.dump(), "application/json");
  }

  // Joins parts 1..partCount in order and answers 409 naming the first missing part. On success
  // the bytes go to held and the current entry is dropped, so a later start answers exists:true.
  // The upload itself stays in uploads, so later PUTs still find it.
  void complete(const httplib::Request&, const Groups& g, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    if (scripted("complete", res)) return;
    auto it = uploads.find(g[2]);
    if (it == uploads.end()) {
      res.status = 404;
      res.set_content("{\"error\":\"no such upload\"}", "application/json");
      return;
    }
    Upload& u = it->second;
    std::string bytes;
    for (int64_t n = 1; n <= u.partCount; ++n) {
      auto p = u.parts.find(n);
      if (p == u.parts.end()) {
        res.status = 409;
        res.set_content("{\"error\":\"part " + std::to_string(n) + " is missing\"}",
                        "application/json");
        return;
      }
      bytes += p->second;
    }
    held[key(u.route, u.sha)] = bytes;
    current.erase(key(u.route, u.sha));
    res.set_content("{}", "application/json");
  }

  // Runs in two phases. Under the lock it counts the attempt, decides the status and whether to
  // block or gate, and appends to putLog. Only then does it wait, so puts() already shows a PUT
  // that is still being held.
  void put(const httplib::Request& req, const Groups& g, httplib::Response& res) {
    PartPut p;
    p.upload = g[0];
    p.part = std::stoll(g[1]);
    p.signature = req.get_param_value("sig");
    p.length = static_cast<int64_t>(req.body.size());
    p.authorization = req.get_header_value("Authorization");
    p.orgOverride = req.get_header_value("X-Tavrik-Org-Override");
    p.contentType = req.get_header_value("Content-Type");
    bool block = false;
    bool gated = false;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = uploads.find(p.upload);
      if (it == uploads.end()) {
        res.status = 404;
        return;
      }
      p.attempt = ++it->second.attempts[p.part];
      // An expired signature takes precedence over putStatus.
      if (opts.signaturesExpire && p.signature == "1") {
        p.status = 403;
      } else if (opts.putStatus) {
        p.status = opts.putStatus(p.part, p.attempt);
      }
      // Only a PUT that would store its part (status 0) can block, and a blocked PUT is never also
      // gated.
      block = p.status == 0 && opts.block && opts.block(p.part);
      gated = !block && opts.gated;
      maxInFlight = std::max(maxInFlight, ++inFlight);
      putLog.push_back(p);
    }
    // A blocked PUT waits for stopping or 20 seconds and then carries on either way. A gated PUT
    // raises atGate, wakes waitForHeld, and waits for a pass from letGo or for stopping, using up
    // one pass if it gets one.
    std::unique_lock<std::mutex> l(mu);
    if (block) {
      changed.wait_for(l, std::chrono::seconds(20), [this] { return stopping; });
    } else if (gated) {
      ++atGate;
      changed.notify_all();
      changed.wait_for(l, std::chrono::seconds(20), [this] { return stopping || passes > 0; });
      if (passes > 0) --passes;
    }
    // inFlight drops only after the wait, so held PUTs keep counting until they are released.
    --inFlight;
    if (p.status != 0) {
      res.status = p.status;
      res.set_content("<Error>refused</Error>", "application/xml");
      return;
    }
    // The upload is looked up again after relocking; no code here erases from uploads.
    auto it = uploads.find(p.upload);
    Upload& u = it->second;
    // Every part is partSize long except the last. For size 10 and partSize 4, part 3 expects
    // min(4, 10 - 8) = 2 bytes. A wrong length records a non-fatal failure but the part is still
    // stored, and a repeated PUT replaces it.
    const int64_t want = std::min(u.partSize, u.size - u.partSize * (p.part - 1));
    EXPECT_EQ(p.length, want) << "part " << p.part;
    u.parts[p.part] = req.body;
    res.status = 200;
  }
};

FakeFileStore::FakeFileStore(FakeCloud& cloud, const TestCA& ca)
    : impl_(std::make_unique<Impl>(cloud, ca)) {
  Impl* im = impl_.get();
  using Handler = void (Impl::*)(const httplib::Request&, const Impl::Groups&, httplib::Response&);
  // Hands a request to fn with the groups of pattern, which its path matches.
  auto route = [im](Handler fn, const std::string& pattern) {
    // The regex is compiled once per route and shared by every copy of the handler through the
    // shared_ptr.
    auto re = std::make_shared<RE2>(pattern);
    return [im, fn, re](const httplib::Request& req, httplib::Response& res) {
      // There is one string per capture group. FullMatchN must match the whole path, and a path
      // that does not match gets a 404 before the handler runs.
      Impl::Groups g(static_cast<size_t>(re->NumberOfCapturingGroups()));
      std::vector<RE2::Arg> args(g.size());
      std::vector<RE2::Arg*> argp(g.size());
      for (size_t i = 0; i < g.size(); ++i) {
        args[i] = &g[i];
        argp[i] = &args[i];
      }
      if (!RE2::FullMatchN(req.path, *re, argp.data(), static_cast<int>(argp.size()))) {
        res.status = 404;
        return;
      }
      (im->*fn)(req, g, res);
    };
  };

  if (!im->parts.is_valid()) storeDie("cannot load the server certificate");
  // Raises httplib's body limit to 1 GiB so that large parts are accepted.
  im->parts.set_payload_max_length(size_t{1} << 30);
  // The Put route matches any path; the regex inside the wrapper picks out the upload id and part
  // number.
  im->parts.Put(".*", route(&Impl::put, R"(/parts/([^/]+)/(\d+))"));
  im->partsPort = im->parts.bind_to_any_port("127.0.0.1");
  if (im->partsPort <= 0) storeDie("cannot listen on 127.0.0.1");
  im->partsThread = std::thread([im] { im->parts.listen_after_bind(); });
  while (!im->parts.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Records how many cloud requests already exist, so requests() skips them.
  im->firstRequest = cloud.httpRequests().size();
  const std::string file = kRoutes;
  // Each cloud route uses one pattern both to register and to extract groups. The upload id group,
  // [^/]*, also matches an empty id.
  cloud.onHttp("HEAD", file, route(&Impl::head, file));
  cloud.onHttp("POST", file + "/uploads", route(&Impl::start, file + "/uploads"));
  cloud.onHttp("POST", file + "/uploads/([^/]*)/parts",
               route(&Impl::sign, file + "/uploads/([^/]*)/parts"));
  cloud.onHttp("POST", file + "/uploads/([^/]*)/complete",
               route(&Impl::complete, file + "/uploads/([^/]*)/complete"));
}

// stopping is set under the lock and broadcast before the server stops. Blocked and gated PUT
// handlers then wake and return, which lets parts.stop and the join finish.
FakeFileStore::~FakeFileStore() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->parts.stop();
  if (impl_->partsThread.joinable()) impl_->partsThread.join();
}

// change runs while the store's non-recursive mutex is held, so calling another member of this
// store from it would deadlock.
void FakeFileStore::configure(const std::function<void(FileStoreOptions&)>& change) {
  std::lock_guard<std::mutex> l(impl_->mu);
  change(impl_->opts);
}

void FakeFileStore::hold(const std::string& route, const std::string& sha, std::string bytes) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->held[Impl::key(route, sha)] = std::move(bytes);
}

// Follows start's creation path but with the given parts. It always makes a new id and points
// current for the key at it.
std::string FakeFileStore::begin(const std::string& route, const std::string& sha, int64_t size,
                                 std::map<int64_t, std::string> parts) {
  std::lock_guard<std::mutex> l(impl_->mu);
  const std::string id = "up-" + std::to_string(++impl_->nextUpload);
  Impl::Upload u;
  u.route = route;
  u.sha = sha;
  u.size = size;
  u.partSize = impl_->opts.partSize;
  u.partCount = (size + u.partSize - 1) / u.partSize;
  u.parts = std::move(parts);
  impl_->uploads[id] = std::move(u);
  impl_->current[Impl::key(route, sha)] = id;
  return id;
}

std::optional<std::string> FakeFileStore::stored(const std::string& route,
                                                 const std::string& sha) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->held.find(Impl::key(route, sha));
  if (it == impl_->held.end()) return std::nullopt;
  return it->second;
}

std::vector<PartPut> FakeFileStore::puts() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->putLog;
}

int FakeFileStore::maxInFlight() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->maxInFlight;
}

int FakeFileStore::inFlight() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->inFlight;
}

// put's notify_all wakes this wait each time atGate rises. It returns false if fewer than n are
// waiting when the time-out ends.
bool FakeFileStore::waitForHeld(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->changed.wait_for(l, timeout, [&] { return impl_->atGate >= n; });
}

// n is capped at the number waiting. With 3 at the gate, letGo(5) hands out 3 passes.
void FakeFileStore::letGo(int n) {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    n = std::min(n, impl_->atGate);
    impl_->atGate -= n;
    impl_->passes += n;
  }
  impl_->changed.notify_all();
}

// Reads the cloud's request log without the store's lock. It keeps requests from firstRequest on
// whose path starts with "/api/v1/runbook-".
std::vector<std::string> FakeFileStore::requests() const {
  std::vector<std::string> out;
  const auto all = impl_->cloud.httpRequests();
  for (size_t i = impl_->firstRequest; i < all.size(); ++i) {
    if (all[i].path.rfind("/api/v1/runbook-", 0) == 0) {
      out.push_back(all[i].method + " " + all[i].path);
    }
  }
  return out;
}

std::string FakeFileStore::partsAddress() const {
  return "127.0.0.1:" + std::to_string(impl_->partsPort);
}

}  // namespace testkit
