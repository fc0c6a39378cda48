/*
 * Turns run input flags into plain parameters and local files, and gets the files ready for a run.
 * Values come from parseInputParamFlags, and splitFileInputs divides them. missingRequiredInputs
 * checks the two maps against the declared inputs, and encodeInputParams builds the request text
 * from the plain side. For files, prepareFileInputs stats and hashes each one, checkFileInputs
 * asks the cloud whether the Station has room, and storeFileInputs uploads them. No state is kept
 * between calls.
 */
#include "cli/cmd/tavrik/runbook/runinputs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "cli/cmd/tavrik/runbook/pushplan.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/imageref/imageref.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;

// Pieces a file is hashed in.
constexpr size_t kHashPiece = 64 << 10;

// substr clamps at the string's end, so a string shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The text after the last "/" or "\", or the whole path.
std::string baseName(const std::string& path) {
  // A path ending in a separator gives an empty name. For example, "dir/" gives "".
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// --input items take precedence over --input-params; with neither, the result is empty Params.
errs::Result<Params> parseInputParamFlags(const std::vector<std::string>& items,
                                          const std::string& inputParams) {
  if (!items.empty()) {
    auto kv = parseKV(items);
    if (!kv) return errs::Wrap("--input: ", kv.error());
    return Params(kv->begin(), kv->end());
  }
  if (!inputParams.empty()) {
    auto params = runbookparams::Decode(inputParams);
    // The error is prefixed with "--input-params " to read as one sentence, for example
    // "--input-params must be a JSON object of string values: ...".
    if (!params) return errs::Wrap("--input-params ", params.error());
    return params;
  }
  return Params{};
}

errs::Result<splitInputs> splitFileInputs(const DeclaredInputs& declared, const Params& values) {
  // The declared file keys are collected first, so each value's check is a set lookup.
  std::set<std::string> fileKeys;
  for (const auto& in : declared) {
    if (in.type() == v1::RUNBOOK_INPUT_TYPE_FILE) fileKeys.insert(in.key());
  }
  splitInputs out;
  for (const auto& [key, value] : values) {
    // "@@" is tested before "@" because "@@x" also starts with "@". substr(1) drops only the first
    // "@", so "@@x" becomes the plain value "@x", even for a declared file key.
    if (startsWith(value, "@@")) {
      out.plain[key] = value.substr(1);
    } else if (startsWith(value, "@")) {
      // A bare "@" names no file and is refused. "@path" makes a file of any key, declared or not.
      if (value.size() == 1) {
        return errs::New("input " + textfmt::quote(key) + ": @ must be followed by a file path");
      }
      out.files[key] = value.substr(1);
    } else if (fileKeys.count(key) != 0) {
      // A declared file key with no prefix takes its value as a path, so an empty value is
      // refused. An empty value for any other key stays a plain value.
      if (value.empty()) {
        return errs::New("input " + textfmt::quote(key) + ": give the path to the file");
      }
      out.files[key] = value;
    } else {
      out.plain[key] = value;
    }
  }
  return out;
}

std::vector<std::string> missingRequiredInputs(const DeclaredInputs& declared, const Params& plain,
                                               const std::map<std::string, std::string>& files) {
  std::vector<std::string> missing;
  for (const auto& in : declared) {
    // A value counts only in the map that matches the input's declared type, so a file input that
    // ended up in plain is still missing.
    const bool given = in.type() == v1::RUNBOOK_INPUT_TYPE_FILE ? files.count(in.key()) != 0
                                                                : plain.count(in.key()) != 0;
    // runbookInputMissing makes the decision. The tests show that a required input with a default,
    // a default file or a source is never reported.
    if (cloudtypes::runbookInputMissing(in, given)) missing.push_back(in.key());
  }
  return missing;
}

errs::Result<std::string> encodeInputParams(const Params& plain, const std::string& inputParams) {
  // Text typed with --input-params is returned as typed, and plain is ignored, so "null" stays
  // "null".
  if (!inputParams.empty()) return inputParams;
  return runbookparams::Encode(plain);
}

errs::Result<std::string> fileSHA256(const std::string& path,
                                     const std::function<void(int64_t, int64_t)>& on) {
  const fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) return errs::New("open " + path + ": " + errs::ErrnoText(errno));
  int64_t total = 0;
  // The file is stat'ed only when on is set, since total feeds only the progress callback. Without
  // on, total stays 0.
  if (on) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errs::New("stat " + path + ": " + errs::ErrnoText(errno));
    total = st.st_size;
  }
  // The custom deleter frees the digest context on every return path, including the early error
  // returns below.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return errs::New("sha256: cannot start the digest");
  }
  filestore::progressReader reader(
      [&](char* buf, size_t len) -> errs::Result<size_t> {
        // A read interrupted by a signal is retried. A return of 0 means end of file and ends the
        // hashing loop.
        for (;;) {
          const ssize_t n = ::read(fd, buf, len);
          if (n >= 0) return static_cast<size_t>(n);
          if (errno != EINTR) return errs::New("read " + path + ": " + errs::ErrnoText(errno));
        }
      },
      total, on);
  // A 64 KiB buffer: a 2 MiB file is read in 32 pieces, each 3.125% of the progress.
  std::vector<char> buf(kHashPiece);
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    EVP_DigestUpdate(digest.get(), buf.data(), *n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &len);
  // md holds len bytes, 32 for SHA-256, so the hex text is 64 characters long.
  return textfmt::lowerHex({reinterpret_cast<const char*>(md), len});
}

errs::Result<std::vector<filestore::fileInput>> prepareFileInputs(
    const std::map<std::string, std::string>& files, std::ostream* progress) {
  std::vector<filestore::fileInput> out;
  // files is a std::map, so keys are visited in sorted order. The first failure ends the loop
  // before any later file is read.
  for (const auto& [key, path] : files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return errs::Wrap("input " + key + ": ",
                        errs::New("stat " + path + ": " + errs::ErrnoText(errno)));
    }
    // A directory is refused before hashing, so no progress line is printed for it.
    if (S_ISDIR(st.st_mode)) return errs::New("input " + key + ": " + path + " is a directory");
    filestore::fileInput in;
    in.Key = key;
    in.Path = path;
    in.Filename = baseName(path);
    // The progress lines are built from the file's base name.
    filestore::tenths shown(progress, "reading ", in.Filename);
    auto sha = fileSHA256(path, [&](int64_t done, int64_t total) { shown(done, total); });
    if (!sha) return errs::Wrap("input " + key + ": ", sha.error());
    in.SHA256 = std::move(*sha);
    // Size comes from the stat taken before hashing, not from the bytes read.
    in.Size = st.st_size;
    out.push_back(std::move(in));
  }
  return out;
}

errs::Error checkFileInputs(Env& env, const std::string& stationID,
                            const std::vector<filestore::fileInput>& files) {
  // With no files, the cloud is not called at all.
  if (files.empty()) return {};
  v1::CheckRunbookRunInputsRequest req;
  req.set_station_id(stationID);
  for (const auto& f : files) {
    auto* check = req.add_files();
    check->set_filename(f.Filename);
    check->set_sha256(f.SHA256);
    check->set_size(static_cast<uint64_t>(f.Size));
  }
  v1::CheckRunbookRunInputsResponse resp;
  if (auto err = env.cloud().call("CheckRunbookRunInputs",
                                  &v1::AdminService::Stub::CheckRunbookRunInputs, req, &resp)) {
    auto st = errs::FindStatus(err);
    // A cloud that predates the check: the run goes on without it.
    if (st && st->code == static_cast<int>(grpc::StatusCode::UNIMPLEMENTED)) return {};
    return err;
  }
  // The run is refused only when the cloud checked and found too little room. When checked is
  // false, the run goes on.
  if (resp.checked() && !resp.fits()) {
    return errs::User("the station has no room for this run's files: they need " +
                      imageref::humanizeBytes(static_cast<int64_t>(resp.needed_bytes())) +
                      " and it has " +
                      imageref::humanizeBytes(static_cast<int64_t>(resp.available_bytes())) +
                      ", counting the cached files it could remove; nothing was uploaded");
  }
  return {};
}

errs::Error storeFileInputs(Env& env, const callctx::Context& ctx, const std::string& stationID,
                            const std::vector<filestore::fileInput>& files) {
  // With no files, no store is created.
  if (files.empty()) return {};
  auto store = newStore(env, "runbook-inputs");
  if (!store) return store.error();
  return store->storeAll(ctx, files, stationID);
}

}  // namespace tavrik
