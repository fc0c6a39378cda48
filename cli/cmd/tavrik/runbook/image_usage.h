// What uses each container image of the organisation (runbooks and the
// software peripherals of connected Stations), and the storage quota check
// before an image push.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

// One use of an image: the reference as stored where it is used, and the
// runbook name or Station display name that uses it.
struct imageRef {
  std::string ref;
  std::string by;
};

// What uses one image, each name once, in the order first met.
struct imageUsage {
  std::vector<std::string> Runbooks;
  std::vector<std::string> Stations;

  bool used() const { return !Runbooks.empty() || !Stations.empty(); }
};

// Image reference (compared byte for byte) to its uses; an unused image has
// no entry.
using usageIndex = std::map<std::string, imageUsage>;

// Runbook uses first, then Station uses, each in list order; empty
// references are skipped.
usageIndex buildUsageIndex(const std::vector<imageRef>& runbooks,
                           const std::vector<imageRef>& stations);

// Every runbook's image and the images of the software peripherals of every
// connected Station, every page of both listings. A Station whose
// peripherals cannot be read is named in a warning and left out.
errs::Result<usageIndex> collectImageUsage(Env& env);

// The uses of the image repository:tag (repository with its registry host),
// or repository@digest when the tag is a digest. A reference written
// without a tag means "latest", so for that tag the uses of the bare
// repository count too.
imageUsage usageOf(const usageIndex& index, const std::string& repository, const std::string& tag);

// "runbook(s) a, b and station(es) c", or "another resource" when nothing
// is named.
std::string describeUsage(const imageUsage* usage);

// Asks the cloud whether an image of size bytes fits the organisation's
// quota. A refusal is a user error with the sizes; a failed check is a
// warning and lets the push go on.
errs::Error checkImageQuota(Env& env, const std::string& org, int64_t size);

}  // namespace tavrik
