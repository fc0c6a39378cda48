// The cloud's content-addressed file store: runbook bundles and run input
// files, named by their SHA-256, reached over HTTPS apart from the gRPC
// services. A file the store already holds costs one HEAD; a large one
// travels as numbered parts sent in parallel (at most 4) to addresses the
// store signs, so an interrupted upload resumes with the missing parts.
//
//   filestore::inputStore store("runbook-bundles", cred, env.clock, &env.err);
//   if (auto err = store.ensure(ctx, sha, "bundle.tar.gz", path, size, "")) ...
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/clock/clock.h"
#include "common/pkg/errs/errs.h"

namespace filestore {

inline constexpr int kMaxSenders = 4;

// Who asks: the cloud's server (its host and port are used), the bearer
// token and further headers (the organisation override).
struct Credential {
  std::string server;
  std::string token;
  std::map<std::string, std::string> headers;
};

// A run's file input as the store keeps it.
struct fileInput {
  std::string Key;       // the input's key
  std::string Path;      // the file on disk
  std::string Filename;  // its base name
  std::string SHA256;    // 64 lower-case hex digits
  int64_t Size = 0;
};

// Prints "  <file>: <label><pct>% (<done> of <total>)" each time the
// percentage reaches a new tenth; nothing without a writer. Callers that
// report from several threads hold one lock around it.
class tenths {
 public:
  tenths(std::ostream* out, std::string label, std::string file);
  void operator()(int64_t done, int64_t total);

 private:
  std::ostream* out_;
  std::string label_;
  std::string file_;
  int64_t lastTenth_ = 0;
};

// A read function that reports the bytes read through it.
class progressReader {
 public:
  using Read = std::function<errs::Result<size_t>(char* buf, size_t len)>;
  progressReader(Read read, int64_t total, std::function<void(int64_t done, int64_t total)> on)
      : read_(std::move(read)), total_(total), on_(std::move(on)) {}
  errs::Result<size_t> read(char* buf, size_t len);

 private:
  Read read_;
  int64_t done_ = 0;
  int64_t total_;
  std::function<void(int64_t, int64_t)> on_;
};

// The client of one route ("runbook-bundles" or "runbook-inputs").
class inputStore {
 public:
  // progress: where progress lines go; nullptr for none. Waits between
  // part retries are taken from clock, which the part senders share: it
  // must allow sleeps on several threads at once (in tests, QuickClock).
  inputStore(std::string route, Credential cred, tavrik::Clock& clock, std::ostream* progress);

  // Makes sure the store holds the file (sha256 of its bytes, recorded as
  // filename; stationID "" for bundles). Cancelling ctx stops every
  // request and wait.
  [[nodiscard]] errs::Error ensure(const callctx::Context& ctx, const std::string& sha256,
                                   const std::string& filename, const std::string& path,
                                   int64_t size, const std::string& stationID);
  // ensure for each input in turn; the first failure as "input <key>: ...".
  [[nodiscard]] errs::Error storeAll(const callctx::Context& ctx,
                                     const std::vector<fileInput>& inputs,
                                     const std::string& stationID);

  // The store's address for a file: https://<host>/api/v1/<route>/<sha><suffix>,
  // with ?appliance_id=<id> for a Station.
  std::string address(const std::string& sha256, const std::string& suffix,
                      const std::string& stationID) const;

 private:
  struct startedUpload;
  class Upload;
  friend class Upload;

  std::string route_;
  Credential cred_;
  tavrik::Clock& clock_;
  std::ostream* progress_;
};

}  // namespace filestore
