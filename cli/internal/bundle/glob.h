// A file glob compiled once and matched against many repository paths.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace re2 {
class RE2;
}

namespace bundle {

class Glob {
 public:
  // None when the glob is malformed.
  static std::optional<Glob> compile(const std::string& glob);
  bool match(const std::string& path) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace bundle
