// What a run takes besides its runbook: the values typed with -p or
// --input-params, split into plain parameters and local files; the files
// hashed, checked against the Station's room and stored in the file store
// under their SHA-256, to be named in the start request.
//
//   auto values = parseInputParamFlags(o.input, o.inputParams);
//   auto split = splitFileInputs(declared, *values);
//   auto files = prepareFileInputs(split->files, &env.err);
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/filestore/filestore.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/runbookparams/runbookparams.h"
#include "tavrik/v1/types.pb.h"

namespace tavrik {

class Env;

using runbookparams::Params;
// The inputs a runbook declares, in declared order.
using DeclaredInputs = std::vector<tavrik::v1::RunbookInput>;

// The input values: the --input items (KEY=VALUE, a later key wins), else
// the --input-params object, else none. The caller refuses both at once.
errs::Result<Params> parseInputParamFlags(const std::vector<std::string>& items,
                                          const std::string& inputParams);

// The values split into plain parameters and the local files of file
// inputs (key to path): "@@x" is the plain value "@x", "@path" a file for
// any key, and a key declared as a file takes a path as it stands.
struct splitInputs {
  Params plain;
  std::map<std::string, std::string> files;
};
errs::Result<splitInputs> splitFileInputs(const DeclaredInputs& declared, const Params& values);

// The keys of required inputs that have no value, no default and no source,
// in declared order.
std::vector<std::string> missingRequiredInputs(const DeclaredInputs& declared, const Params& plain,
                                               const std::map<std::string, std::string>& files);

// The start request's input_params: --input-params exactly as typed, else
// the plain parameters encoded.
errs::Result<std::string> encodeInputParams(const Params& plain, const std::string& inputParams);

// The SHA-256 of a file as 64 lower-case hex digits, read in pieces; on,
// when set, hears the bytes read so far and the file's length after each.
errs::Result<std::string> fileSHA256(const std::string& path,
                                     const std::function<void(int64_t, int64_t)>& on = {});

// Each file's name, size and SHA-256, in key order, with "reading" progress
// lines on progress (none when null). Nothing is sent anywhere.
errs::Result<std::vector<filestore::fileInput>> prepareFileInputs(
    const std::map<std::string, std::string>& files, std::ostream* progress);

// Asks the cloud whether the Station has room for the files; a cloud
// without the check lets the run go on.
[[nodiscard]] errs::Error checkFileInputs(Env& env, const std::string& stationID,
                                          const std::vector<filestore::fileInput>& files);

// Stores the files under "runbook-inputs" for the Station, in list order.
[[nodiscard]] errs::Error storeFileInputs(Env& env, const callctx::Context& ctx,
                                          const std::string& stationID,
                                          const std::vector<filestore::fileInput>& files);

}  // namespace tavrik
