// A fake of the cloud's file store: the store's routes (HEAD of a file,
// start or resume an upload, sign parts, complete) served on a FakeCloud's
// HTTPS port, and the signed part addresses on a TLS server of its own
// (127.0.0.1, the test CA), as a bucket would take them. It keeps the files
// it holds, records every part PUT and can fail, delay or refuse them.
//
//   testkit::FakeCloud cloud;
//   testkit::FakeFileStore store(cloud);
//   store.configure([](auto& o) { o.partSize = 4; });
//   ... the client uploads ...
//   EXPECT_EQ(store.stored("runbook-bundles", sha), bytes);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fakecloud.h"
#include "testing/testca.h"

namespace testkit {

struct FileStoreOptions {
  int64_t partSize = 1 << 20;
  bool unavailable = false;        // every store route answers 503
  int headStatus = 0;              // other than 0: HEAD answers this, whatever is held
  bool headWithoutLength = false;  // a held file's HEAD announces no length
  int64_t headLength = -1;         // other than -1: the length a held file's HEAD announces
  std::string startAnswer;         // other than "": the body of every start answer
  // One request ("start", "sign" or "complete") answers errorStatus with errorBody.
  std::string errorOn;
  int errorStatus = 0;
  std::string errorBody;
  // PUTs: their status by part and attempt (from 1); 0 stores the part. A
  // part's status 0 with block set holds the PUT until the client goes away
  // or the fake stops. With gated, every other PUT waits at a gate until
  // letGo lets it through.
  std::function<int(int64_t part, int attempt)> putStatus;
  std::function<bool(int64_t part)> block;
  bool gated = false;
  bool signaturesExpire = false;  // a part's first signed address answers 403
  // Changes each signed address before it is handed out.
  std::function<std::string(const std::string& url)> rewriteSigned;
};

// One PUT to a signed address, as it arrived.
struct PartPut {
  std::string upload;
  int64_t part = 0;
  int attempt = 0;
  std::string signature;
  int64_t length = 0;
  std::string authorization;
  std::string orgOverride;
  std::string contentType;
  int status = 0;
};

class FakeFileStore {
 public:
  explicit FakeFileStore(FakeCloud& cloud, const TestCA& ca = TestCA::shared());
  ~FakeFileStore();
  FakeFileStore(const FakeFileStore&) = delete;
  FakeFileStore& operator=(const FakeFileStore&) = delete;

  void configure(const std::function<void(FileStoreOptions&)>& change);

  // A file the store holds already.
  void hold(const std::string& route, const std::string& sha, std::string bytes);
  // An upload begun earlier: the parts received, by number, and its id.
  std::string begin(const std::string& route, const std::string& sha, int64_t size,
                    std::map<int64_t, std::string> parts);
  // The bytes held under sha once an upload completed; none before.
  std::optional<std::string> stored(const std::string& route, const std::string& sha) const;

  std::vector<PartPut> puts() const;
  // The most PUTs the part server handled at one time.
  int maxInFlight() const;
  // The PUTs it is handling now (a held one stays until the fake lets it go,
  // whether or not its client is still there).
  int inFlight() const;
  // Waits until at least n PUTs wait at the gate; false after the time-out.
  bool waitForHeld(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Lets n of the PUTs that wait at the gate go on.
  void letGo(int n);
  // The store's requests on the cloud as "METHOD /path" lines, in order.
  std::vector<std::string> requests() const;
  // The part server's address, "127.0.0.1:<port>".
  std::string partsAddress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
