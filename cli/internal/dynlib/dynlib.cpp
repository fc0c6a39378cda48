/*
 * Wraps dlopen, dlsym and dlvsym in Library. The loader's dlerror text becomes the error, with a
 * fallback message when the loader gives none. The handle closes with dlclose when dropped, unless
 * keep() released it.
 */
#include "cli/internal/dynlib/dynlib.h"

#include <dlfcn.h>

namespace dynlib {

namespace {

// dlerror()'s text, or the fallback when it has none.
std::string dlWhy(const std::string& fallback) {
  const char* why = dlerror();
  // dlerror returns null when no error occurred since its last call, and the fallback is used
  // then.
  return why != nullptr ? why : fallback;
}

}  // namespace

void Library::Close::operator()(void* handle) const { dlclose(handle); }

errs::Result<Library> Library::open(const std::string& file) {
  // RTLD_LOCAL keeps this library's symbols from resolving references in libraries loaded later.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return errs::New(dlWhy(file + ": cannot be loaded"));
  return Library(handle);
}

void* Library::symbol(const char* name, std::string& why) const {
  // This call clears any earlier error, so the text read after dlsym belongs to this lookup.
  dlerror();
  void* sym = dlsym(handle_.get(), name);
  if (sym == nullptr) why = dlWhy(std::string(name) + ": no such function");
  return sym;
}

void* Library::versioned(const char* name, const char* version, std::string& why) const {
  dlerror();
  // dlvsym is a GNU extension that picks the definition carrying the given symbol version.
  void* sym = dlvsym(handle_.get(), name, version);
  if (sym == nullptr) why = dlWhy(std::string(name) + "@" + version + ": no such function");
  return sym;
}

}  // namespace dynlib
