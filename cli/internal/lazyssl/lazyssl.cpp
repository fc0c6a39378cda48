#include "cli/internal/lazyssl/lazyssl.h"

#include <unistd.h>

#include <utility>

#include "cli/internal/dynlib/dynlib.h"

namespace lazyssl {

namespace {

errs::Error loadError(const std::string& why) {
  return errs::User("cannot load OpenSSL (" + why + "); install the libssl3 package");
}

errs::Result<dynlib::Library> open(const std::string& file) {
  auto lib = dynlib::Library::open(file);
  if (!lib) return loadError(lib.error().text());
  return lib;
}

dynlib::OnFirstUse<dynlib::Library>& loader() {
  // Bound functions point into the library: it stays loaded.
  static auto* l = new dynlib::OnFirstUse<dynlib::Library>(TAVRIK_LIBSSL, open);
  return *l;
}

[[noreturn]] void exitWith(const errs::Error& err) {
  // Any thread may get here, in the middle of anything: one write, no
  // streams, no exit handlers.
  std::string line = "tavrik: " + err.text() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  _exit(1);
}

}  // namespace

errs::Error load() {
  auto lib = loader().load();
  return lib ? errs::Error() : lib.error();
}

void* functionOrExit(const char* name, const char* version) noexcept {
  auto lib = loader().load();
  if (!lib) exitWith(lib.error());
  std::string why;
  void* fn = (*lib)->versioned(name, version, why);
  if (fn == nullptr) exitWith(loadError(why));
  return fn;
}

void setLibraryFile(std::string file) { loader().setFile(std::move(file)); }

}  // namespace lazyssl
