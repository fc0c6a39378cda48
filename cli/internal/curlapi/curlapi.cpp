#include "cli/internal/curlapi/curlapi.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace curlapi {

namespace {

constexpr const char* kDefaultFile = "libcurl.so.4";

errs::Error loadError(const std::string& why) {
  return errs::User("cannot load libcurl (" + why + "); install the libcurl4 package");
}

// dlerror()'s text, or the fallback when it has none.
std::string dlWhy(const std::string& fallback) {
  const char* why = dlerror();
  return why != nullptr ? why : fallback;
}

struct DlClose {
  void operator()(void* handle) const { dlclose(handle); }
};

template <class Fn>
bool resolve(void* handle, const char* name, Fn& fn, std::string& why) {
  dlerror();
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    why = dlWhy(std::string(name) + ": no such function");
    return false;
  }
  fn = reinterpret_cast<Fn>(sym);
  return true;
}

errs::Result<Api> open(const std::string& file) {
  // RTLD_NOW: a dependency that lacks a symbol fails the load here instead
  // of stopping the program in the middle of a request.
  std::unique_ptr<void, DlClose> handle(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!handle) return loadError(dlWhy(file + ": cannot be loaded"));
  Api api{};
  std::string why;
  bool ok = resolve(handle.get(), "curl_global_init", api.global_init, why) &&
            resolve(handle.get(), "curl_free", api.free, why) &&
            resolve(handle.get(), "curl_easy_init", api.easy_init, why) &&
            resolve(handle.get(), "curl_easy_cleanup", api.easy_cleanup, why) &&
            resolve(handle.get(), "curl_easy_setopt", api.easy_setopt, why) &&
            resolve(handle.get(), "curl_easy_getinfo", api.easy_getinfo, why) &&
            resolve(handle.get(), "curl_easy_perform", api.easy_perform, why) &&
            resolve(handle.get(), "curl_easy_strerror", api.easy_strerror, why) &&
            resolve(handle.get(), "curl_slist_append", api.slist_append, why) &&
            resolve(handle.get(), "curl_slist_free_all", api.slist_free_all, why) &&
            resolve(handle.get(), "curl_url", api.url, why) &&
            resolve(handle.get(), "curl_url_cleanup", api.url_cleanup, why) &&
            resolve(handle.get(), "curl_url_set", api.url_set, why) &&
            resolve(handle.get(), "curl_url_get", api.url_get, why);
  if (!ok) return loadError(why);
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return loadError(file + ": " + api.easy_strerror(rc));
  }
  // Kept loaded for the rest of the process: libcurl and its TLS library do
  // not support being unloaded.
  handle.release();
  return api;
}

struct State {
  std::mutex mu;
  std::string file = kDefaultFile;
  std::map<std::string, errs::Result<Api>> opened;  // by file; nodes never move
};

State& state() {
  static auto* s = new State;  // never destroyed: callers keep Api pointers
  return *s;
}

}  // namespace

errs::Result<const Api*> load() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.opened.find(s.file);
  if (it == s.opened.end()) it = s.opened.emplace(s.file, open(s.file)).first;
  if (!it->second.ok()) return it->second.error();
  return &*it->second;
}

void setLibraryFile(std::string file) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.file = file.empty() ? kDefaultFile : std::move(file);
}

}  // namespace curlapi
