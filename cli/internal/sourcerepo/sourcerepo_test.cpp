/*
 * Table test of Check: each address is paired with the exact message it must yield, empty for
 * those accepted.
 */
#include "cli/internal/sourcerepo/sourcerepo.h"

#include <gtest/gtest.h>

namespace sourcerepo {
namespace {

// Accepted cases show that the scheme may be in any case and that the path is percent-decoded
// before the name check. A host in another case gets the form message, while a port makes the host
// unsupported.
TEST(Check, Addresses) {
  const std::string form = "the repository must be a URL like https://github.com/<owner>/<repo>";
  const std::string host = "only repositories on github.com are supported";
  struct Case {
    std::string address;
    std::string message;
  } cases[] = {
      {"https://github.com/acme/firmware", ""},
      {"HTTPS://github.com/acme/firmware", ""},
      {"https://github.com/acme/fw.v2_x-y", ""},
      {"https://github.com/a-b/c", ""},
      {"https://github.com/acme/%66irmware", ""},
      {"", form},
      {"github.com/acme/firmware", form},
      {"http://github.com/acme/firmware", form},
      {"https://github.com/acme/firmware?tab=readme", form},
      {"https://github.com/acme/firmware#readme", form},
      {"https://user@github.com/acme/firmware", form},
      {"https:github.com/acme/firmware", form},
      {"https://github.com/acme", form},
      {"https://github.com/acme/firmware/", form},
      {"https://github.com/acme/firmware/tree", form},
      {"https://github.com/acme/firmware.git", form},
      {"https://github.com/acme/..", form},
      {"https://github.com/-acme/firmware", form},
      {"https://github.com/acme-/firmware", form},
      {"https://github.com/ac_me/firmware", form},
      {"https://github.com/acme/fir mware", form},
      {"https://github.com/acme/%zz", form},
      {"https://GITHUB.COM/acme/firmware", form},
      {"https://gitlab.com/acme/firmware", host},
      {"https://github.com:443/acme/firmware", host},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.address), c.message) << c.address;
  }
}

}  // namespace
}  // namespace sourcerepo
