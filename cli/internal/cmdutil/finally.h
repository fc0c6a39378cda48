// Work that must run however a scope ends.
#pragma once

#include <functional>

namespace tavrik {

// Runs fn when it goes.
struct Finally {
  std::function<void()> fn;
  ~Finally() {
    if (fn) fn();
  }
};

}  // namespace tavrik
