// Shared libraries loaded when a command first needs them rather than when
// the program starts, so commands that never use them do not pay for them.
//
//   errs::Result<Api> openApi(const std::string& file) {
//     auto lib = dynlib::Library::open(file);
//     if (!lib) return lib.error();
//     Api api{};
//     std::string why;
//     if (!lib->resolve("foo_init", api.init, why)) return errs::New(why);
//     lib->keep();
//     return api;
//   }
//   dynlib::OnFirstUse<Api> foo("libfoo.so.1", openApi);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/pkg/errs/errs.h"

namespace dynlib {

// A library opened with RTLD_NOW, so that a dependency lacking a symbol
// fails here rather than in the middle of a call. Closed when dropped,
// unless kept.
class Library {
 public:
  // The library, or the loader's reason as the error's text.
  static errs::Result<Library> open(const std::string& file);

  // Points fn at the named function (searched in the library and the ones
  // it depends on); false, with why set, when there is none.
  template <class Fn>
  bool resolve(const char* name, Fn& fn, std::string& why) const {
    void* sym = symbol(name, why);
    if (sym == nullptr) return false;
    fn = reinterpret_cast<Fn>(sym);
    return true;
  }

  // The named function of that symbol version ("OPENSSL_3.0.0"), searched
  // as resolve searches; nullptr, with why set, when there is none.
  void* versioned(const char* name, const char* version, std::string& why) const;

  // Leaves the library loaded for the rest of the process.
  void keep() { (void)handle_.release(); }

 private:
  struct Close {
    void operator()(void* handle) const;
  };
  explicit Library(void* handle) : handle_(handle) {}
  void* symbol(const char* name, std::string& why) const;

  std::unique_ptr<void, Close> handle_;
};

// The functions of one library, built by open from the library's file on the
// first load() and kept for the process (a failure is kept too); once per
// file, thread-safe.
template <class Api>
class OnFirstUse {
 public:
  using Opener = errs::Result<Api> (*)(const std::string& file);
  OnFirstUse(std::string defaultFile, Opener open)
      : default_(std::move(defaultFile)), file_(default_), open_(open) {}

  errs::Result<const Api*> load() {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = opened_.find(file_);
    if (it == opened_.end()) it = opened_.emplace(file_, open_(file_)).first;
    if (!it->second.ok()) return it->second.error();
    return &*it->second;
  }

  // For tests: the file load() opens from now on ("": the default).
  void setFile(std::string file) {
    std::lock_guard<std::mutex> lock(mu_);
    file_ = file.empty() ? default_ : std::move(file);
  }

 private:
  std::mutex mu_;
  const std::string default_;
  std::string file_;
  Opener open_;
  std::map<std::string, errs::Result<Api>> opened_;  // by file; nodes never move
};

}  // namespace dynlib
