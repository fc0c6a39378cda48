#include "common/pkg/netport/netport.h"

#include <string>

#include "common/pkg/textfmt/textfmt.h"

namespace netport {

errs::Result<uint16_t> parsePort(std::string_view text) {
  // A leading zero is refused: some readers take "010" as octal, others as 10.
  bool ok = !text.empty() && text.size() <= 5 && text.front() != '0';
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || port > 65535) {
    return errs::New("port " + textfmt::quote(text) + " must be between 1 and 65535");
  }
  return static_cast<uint16_t>(port);
}

}  // namespace netport
