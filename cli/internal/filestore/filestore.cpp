/*
 * Uploads input files to a store over HTTPS, in parts, resuming uploads the store already holds in
 * part. storeAll calls ensure for each input in turn. ensure runs an Upload: a HEAD checks whether
 * the file is stored, a POST starts or resumes the upload, a second POST gets signed addresses for
 * the missing parts, parallel senders PUT those parts, and a final POST completes the upload.
 * Senders share a queue index under a local mutex, and the signed addresses, byte count and
 * progress under the Upload's mutex. The first failing part cancels the others. Progress lines are
 * printed at each new tenth of the file.
 */
#include "cli/internal/filestore/filestore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <thread>

#include "cli/internal/filestore/http.h"
#include "cli/internal/httpclient/httpclient.h"
#include "cli/internal/imageref/imageref.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/textfmt/textfmt.h"

namespace filestore {

namespace {

using json = nlohmann::json;

// Each part is tried up to kTries times before its last error is returned.
constexpr int kTries = 4;
constexpr auto kFirstWait = std::chrono::milliseconds(500);
// How much of an error answer or a part's answer is read.
constexpr size_t kErrorBody = 4096;
// How much of an answer the client decodes. A signing answer names every
// missing part, so it can be far longer than an error.
constexpr size_t kAnswerBody = 8 << 20;

const char kNoStore[] =
    "this deployment stores no Runbook files, so it cannot take bundles or input files";

// The message of an error answer: its JSON "error", else "HTTP <status>".
std::string restErrorMessage(const Answer& a) {
  // Only the first kErrorBody bytes are parsed, without exceptions. A longer or non-JSON body
  // parses as discarded, is not an object, and falls back to "HTTP <status>".
  json j = json::parse(a.body.substr(0, kErrorBody), nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
      return textfmt::terminalSafe(it->get<std::string>());
    }
  }
  return "HTTP " + std::to_string(a.status);
}

errs::Error decodeError(const std::string& what) {
  return errs::New("cannot read the store's answer: " + what);
}

// A JSON field read into *out: absent or null leaves *out as it is, a value of
// another type fails.
template <class T>
errs::Error field(const json& j, const char* key, T* out) {
  auto it = j.find(key);
  // An absent or null key is not an error: *out keeps the default it was set to.
  if (it == j.end() || it->is_null()) return {};
  try {
    *out = it->get<T>();
  } catch (const json::exception&) {
    // get<T> throws on a value of the wrong type, and that becomes a decode error naming the key.
    return decodeError(std::string("\"") + key + "\" has the wrong type");
  }
  return {};
}

}  // namespace

// ---- progress

tenths::tenths(std::ostream* out, std::string label, std::string file)
    : out_(out), label_(std::move(label)), file_(textfmt::terminalSafe(file)) {}

// Prints only when the percentage enters a new tenth. For example, with lastTenth_ at 1, 250 of
// 1000 gives pct 25 and tenth 2, so one "25%" line is printed. 290 of 1000 stays in tenth 2 and
// prints nothing.
void tenths::operator()(int64_t done, int64_t total) {
  if (out_ == nullptr) return;
  // A total of 0 is treated as 1, so an empty file divides without fault.
  const int64_t pct = done * 100 / std::max<int64_t>(total, 1);
  if (pct / 10 <= lastTenth_) return;
  lastTenth_ = pct / 10;
  *out_ << "  " << file_ << ": " << label_ << pct << "% (" << imageref::humanizeBytes(done)
        << " of " << imageref::humanizeBytes(total) << ")\n";
  out_->flush();
}

errs::Result<size_t> progressReader::read(char* buf, size_t len) {
  auto n = read_(buf, len);
  // Only successful reads of at least one byte advance the count and call the callback.
  if (n.ok() && *n > 0) {
    done_ += static_cast<int64_t>(*n);
    if (on_) on_(done_, total_);
  }
  return n;
}

// ---- the store

struct inputStore::startedUpload {
  // The fields keep their defaults when the answer omits them. uploaded holds the numbers, counted
  // from 1, of the parts already stored.
  bool exists = false;
  std::string uploadID;
  int64_t partSize = 0;
  int64_t partCount = 0;
  std::vector<int64_t> uploaded;
};

// One file's upload: its requests on the caller's thread, its parts on up
// to four senders.
class inputStore::Upload {
 public:
  // sha_, filename_, path_ and station_ are references to ensure's arguments, so an Upload must
  // not outlive that call.
  Upload(const inputStore& store, const std::string& sha, const std::string& filename,
         const std::string& path, int64_t size, const std::string& station)
      : store_(store),
        sha_(sha),
        filename_(filename),
        path_(path),
        size_(size),
        station_(station) {}

  errs::Error run(const callctx::Context& ctx) {
    auto http = Http::make();
    if (!http) return http.error();
    http_ = std::move(*http);
    if (auto err = checkHeaders()) return err;

    // Stored already?
    auto head =
        http_->send(ctx, "HEAD", store_.address(sha_, "", station_), headers(false), nullptr, 0);
    if (!head) return errs::Wrap("check whether the file is stored: ", head.error());
    // The file counts as stored on 200 when the length is unknown (negative) or equals the file's
    // size. A different length falls through and uploads again.
    if (head->status == 200 && (head->contentLength < 0 || head->contentLength == size_)) return {};
    if (head->status == 503) return errs::New(kNoStore);
    // A 404 means not stored and continues. Any status other than 200, 404 or 503 fails.
    if (head->status != 200 && head->status != 404) {
      return errs::New("check whether the file is stored: " +
                       textfmt::terminalSafe(head->statusLine));
    }

    auto started = start(ctx);
    if (!started) return started.error();
    // exists means the store already has the whole file, so no parts are sent.
    if (started->exists) return {};
    uploadID_ = started->uploadID;
    partSize_ = started->partSize;
    partCount_ = started->partCount;

    std::vector<int64_t> missing;
    const std::set<int64_t> have(started->uploaded.begin(), started->uploaded.end());
    // Part numbers run from 1 to partCount, and those absent from uploaded are the ones to send.
    for (int64_t n = 1; n <= partCount_; ++n) {
      if (have.count(n) == 0) missing.push_back(n);
    }
    // The resume line appears only when some parts were already stored.
    if (!have.empty() && store_.progress_ != nullptr) {
      *store_.progress_ << "  " << textfmt::terminalSafe(filename_) << ": resuming, " << have.size()
                        << " of " << partCount_ << " parts already stored\n";
      store_.progress_->flush();
    }
    if (!missing.empty()) {
      // With every part stored, sending is skipped but completion is still requested.
      if (auto err = sendParts(ctx, missing)) return err;
    }
    json body = {{"size", size_}};
    auto done =
        call(ctx, "/uploads/" + httpclient::segmentEscape(uploadID_) + "/complete", body, nullptr);
    return done.ok() ? errs::Error() : done.error();
  }

 private:
  // Header values go out as they are: refuse what would break the request.
  errs::Error checkHeaders() const {
    if (auto err = callctx::checkMetadataValue(store_.cred_.token)) {
      return errs::Wrap("the credential cannot be sent: ", err);
    }
    for (const auto& [name, value] : store_.cred_.headers) {
      if (auto err = callctx::checkMetadataValue(name + value)) {
        return errs::Wrap("the " + name + " header cannot be sent: ", err);
      }
    }
    return {};
  }

  std::vector<std::string> headers(bool jsonBody) const {
    std::vector<std::string> h = {"Authorization: Bearer " + store_.cred_.token};
    for (const auto& [name, value] : store_.cred_.headers) h.push_back(name + ": " + value);
    if (jsonBody) h.push_back("Content-Type: application/json");
    return h;
  }

  // A JSON request to a store address; the decoded answer when asked for.
  errs::Result<json> call(const callctx::Context& ctx, const std::string& suffix, const json& body,
                          bool* wanted) {
    // error_handler_t::replace turns invalid UTF-8, for example in a filename, into U+FFFD instead
    // of making dump throw.
    const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    auto a = http_->send(ctx, "POST", store_.address(sha_, suffix, station_), headers(true), &text,
                         kAnswerBody);
    if (!a) return errs::Wrap("could not reach the Cloud API: ", a.error());
    if (a->status == 503) return errs::New(kNoStore);
    if (a->status >= 300) return errs::New(restErrorMessage(*a));
    // With no wanted pointer the answer body is not parsed, and an empty JSON value stands for
    // success.
    if (wanted == nullptr) return json();
    json j = json::parse(a->body, nullptr, false);
    if (j.is_discarded()) return decodeError("not JSON");
    if (!j.is_object()) return decodeError("not a JSON object");
    return j;
  }

  errs::Result<startedUpload> start(const callctx::Context& ctx) {
    bool want = true;
    auto j = call(ctx, "/uploads", json{{"filename", filename_}, {"size", size_}}, &want);
    if (!j) return j.error();
    startedUpload s;
    if (auto err = field(*j, "exists", &s.exists)) return err;
    if (auto err = field(*j, "upload_id", &s.uploadID)) return err;
    if (auto err = field(*j, "part_size", &s.partSize)) return err;
    if (auto err = field(*j, "part_count", &s.partCount)) return err;
    if (auto err = field(*j, "uploaded_parts", &s.uploaded)) return err;
    if (s.exists) return s;
    // Parts must cover the file, each holding at least one byte: other
    // numbers would send ranges outside the file.
    const bool fits = size_ == 0
                          ? s.partCount >= 0 && s.partCount <= 1
                          : s.partSize > 0 && s.partCount == (size_ + s.partSize - 1) / s.partSize;
    if (!fits) {
      return errs::New("the store answered an upload of " + std::to_string(s.partCount) +
                       " parts of " + std::to_string(s.partSize) + " bytes for a file of " +
                       std::to_string(size_) + " bytes");
    }
    return s;
  }

  errs::Result<std::map<int64_t, std::string>> signParts(const callctx::Context& ctx, Http& http,
                                                         const std::vector<int64_t>& numbers) {
    // The same signing request serves the first batch and a single part signed again after a 403.
    const std::string text =
        json{{"part_numbers", numbers}}.dump(-1, ' ', false, json::error_handler_t::replace);
    auto a = http.send(
        ctx, "POST",
        store_.address(sha_, "/uploads/" + httpclient::segmentEscape(uploadID_) + "/parts",
                       station_),
        headers(true), &text, kAnswerBody);
    if (!a) return errs::Wrap("could not reach the Cloud API: ", a.error());
    if (a->status == 503) return errs::New(kNoStore);
    if (a->status >= 300) return errs::New(restErrorMessage(*a));
    json j = json::parse(a->body, nullptr, false);
    if (!j.is_object()) return decodeError("not a JSON object");
    std::map<int64_t, std::string> urls;
    auto parts = j.find("parts");
    // An answer without "parts", or with null, yields no addresses. sendPart then fails each such
    // part as unsigned.
    if (parts == j.end() || parts->is_null()) return urls;
    if (!parts->is_array()) return decodeError("\"parts\" has the wrong type");
    for (const auto& p : *parts) {
      if (!p.is_object()) return decodeError("\"parts\" has the wrong type");
      int64_t number = 0;
      std::string url;
      if (auto err = field(p, "number", &number)) return err;
      if (auto err = field(p, "url", &url)) return err;
      // A number given twice keeps its last address.
      urls[number] = url;
    }
    return urls;
  }

  // Part n starts at partSize*(n-1) and runs to at most the end of the file. For example, size 10
  // and partSize 4 give part 3 a length of min(4, 10-8) = 2.
  int64_t partLength(int64_t n) const { return std::min(partSize_, size_ - partSize_ * (n - 1)); }

  errs::Error sendParts(const callctx::Context& ctx, const std::vector<int64_t>& missing) {
    auto urls = signParts(ctx, *http_, missing);
    if (!urls) return urls.error();
    urls_ = std::move(*urls);
    // One read-only descriptor serves all senders, each sending its own offset and length, and
    // fd::Fd closes it on return.
    const fd::Fd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) return errs::New("open " + path_ + ": " + errs::SystemText(errno));

    // Parts already stored count as whole parts, capped at the size because the last part may be
    // short. For example, size 10, partSize 4, 3 parts and 1 missing give min(10, 8) = 8.
    done_ = std::min(size_, (partCount_ - static_cast<int64_t>(missing.size())) * partSize_);
    tenths progress(store_.progress_, "sending ", filename_);
    auto [shared, cancel] = ctx.withCancel();
    std::mutex queueMu;
    size_t next = 0;
    errs::Error failed;

    // Structured bindings cannot be captured directly before C++20, hence the copies shared and
    // cancel.
    auto sender = [&, shared = shared, cancel = cancel] {
      auto http = Http::make();
      for (;;) {
        int64_t number;
        {
          std::lock_guard<std::mutex> l(queueMu);
          // A sender stops when the queue is empty or the shared context is done, for example
          // after another sender's failure cancelled it.
          if (next >= missing.size() || shared.done()) return;
          number = missing[next++];
        }
        // Each sender has its own Http. When it could not be made, the first part this sender
        // takes fails with that error.
        errs::Error err = http ? sendPart(shared, **http, fd, number) : http.error();
        std::lock_guard<std::mutex> l(mu_);
        if (err) {
          // Only the first failure is kept and cancels the rest. Later failures end their sender
          // silently.
          if (!failed) {
            failed = errs::Wrap("part " + std::to_string(number) + ": ", err);
            cancel();
          }
          return;
        }
        // The running total is capped at the size and printed under mu_, so progress lines from
        // different senders do not interleave.
        done_ = std::min(size_, done_ + partLength(number));
        progress(done_, size_);
      }
    };
    // There are never more senders than missing parts.
    const size_t senders = std::min<size_t>(missing.size(), kMaxSenders);
    std::vector<std::thread> threads;
    threads.reserve(senders);
    for (size_t i = 0; i < senders; ++i) threads.emplace_back(sender);
    for (auto& t : threads) t.join();
    // The derived context is cancelled once every sender has finished, whether or not a part
    // failed.
    cancel();
    return failed;
  }

  errs::Error sendPart(const callctx::Context& ctx, Http& http, int fd, int64_t number) {
    std::string url;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = urls_.find(number);
      if (it != urls_.end()) url = it->second;
    }
    if (url.empty()) return errs::New("the store signed no address for it");
    // The first eight characters are compared case-insensitively, so a short or non-https address
    // is refused before any bytes are sent.
    if (textfmt::asciiLower(url.substr(0, 8)) != "https://") {
      return errs::New("the store signed an address that is not https://");
    }
    const int64_t offset = partSize_ * (number - 1);
    const int64_t length = partLength(number);
    errs::Error last;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
      auto a = http.put(ctx, url, fd, offset, length, kErrorBody);
      // Any status below 300 counts as stored.
      if (a && a->status < 300) return {};
      if (!a) {
        last = a.error();
      } else {
        last = errs::New("the store answered " + std::to_string(a->status));
        // On 403 the part is signed again and its new address used. When the answer lacks the
        // part, the old address stays, and the scheme is checked again.
        if (a->status == 403) {
          auto again = signParts(ctx, http, {number});
          if (!again) return errs::Wrap("sign the part again: ", again.error());
          if (auto it = again->find(number); it != again->end()) url = it->second;
          if (textfmt::asciiLower(url.substr(0, 8)) != "https://") {
            return errs::New("the store signed an address that is not https://");
          }
        }
      }
      // After each failed try the wait is 500 ms doubled per try: 500, 1000, 2000, then 4000 ms.
      // The wait ends early with an error when the context does.
      if (auto err = store_.clock_.sleep(kFirstWait * (1 << (attempt - 1)), ctx)) return err;
    }
    return last;
  }

  const inputStore& store_;
  const std::string& sha_;
  const std::string& filename_;
  const std::string& path_;
  const int64_t size_;
  const std::string& station_;
  std::unique_ptr<Http> http_;
  std::string uploadID_;
  int64_t partSize_ = 0;
  int64_t partCount_ = 0;
  std::mutex mu_;  // the signed addresses, the bytes done and the progress lines
  std::map<int64_t, std::string> urls_;
  int64_t done_ = 0;
};

inputStore::inputStore(std::string route, Credential cred, tavrik::Clock& clock,
                       std::ostream* progress)
    : route_(std::move(route)), cred_(std::move(cred)), clock_(clock), progress_(progress) {}

std::string inputStore::address(const std::string& sha256, const std::string& suffix,
                                const std::string& stationID) const {
  std::string url = "https://" + imageref::serverHostPort(cred_.server) + "/api/v1/" + route_ +
                    "/" + sha256 + suffix;
  if (!stationID.empty())
    url += "?appliance_id=" + httpclient::queryEscape(stationID, httpclient::Blank::kPlus);
  return url;
}

errs::Error inputStore::ensure(const callctx::Context& ctx, const std::string& sha256,
                               const std::string& filename, const std::string& path, int64_t size,
                               const std::string& stationID) {
  // The Upload lives only for this call, which keeps its references to the arguments valid.
  Upload up(*this, sha256, filename, path, size, stationID);
  return up.run(ctx);
}

errs::Error inputStore::storeAll(const callctx::Context& ctx, const std::vector<fileInput>& inputs,
                                 const std::string& stationID) {
  for (const auto& in : inputs) {
    // Inputs are stored in order, and the first failure stops the rest and is wrapped with that
    // input's key.
    if (auto err = ensure(ctx, in.SHA256, in.Filename, in.Path, in.Size, stationID)) {
      return errs::Wrap("input " + in.Key + ": ", err);
    }
  }
  return {};
}

}  // namespace filestore
