// Bytes written as upper-case hex pairs, "FF FB 00", as telnet traces show
// them.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace testkit {

// The bytes that the space-separated pairs name.
inline std::string hex(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string pair; in >> pair;) out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  return out;
}

// The bytes as pairs separated by one space.
inline std::string hexOf(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

}  // namespace testkit
