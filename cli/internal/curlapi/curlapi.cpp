/*
 * Opens libcurl by file name, resolves the functions the HTTP client uses into an Api, runs
 * curl_global_init and keeps the library loaded. A process-wide OnFirstUse calls open at most once
 * per file and keeps the result, whether success or failure. load() therefore returns the same Api
 * pointer, or the same error, on every call, and setLibraryFile only changes which file the next
 * load opens.
 */
#include "cli/internal/curlapi/curlapi.h"

#include <utility>

#include "cli/internal/dynlib/dynlib.h"

namespace curlapi {

namespace {

constexpr const char* kDefaultFile = "libcurl.so.4";

// Every load failure, whether opening, resolving or initialising, becomes this one user error,
// with the reason inside the parentheses.
errs::Error loadError(const std::string& why) {
  return errs::User("cannot load libcurl (" + why + "); install the libcurl4 package");
}

errs::Result<Api> open(const std::string& file) {
  auto lib = dynlib::Library::open(file);
  if (!lib) return loadError(lib.error().text());
  Api api{};
  std::string why;
  // The && chain stops at the first missing function, and why then holds that function's reason. A
  // library without the URL API therefore fails on curl_url.
  bool ok = lib->resolve("curl_global_init", api.global_init, why) &&
            lib->resolve("curl_free", api.free, why) &&
            lib->resolve("curl_easy_init", api.easy_init, why) &&
            lib->resolve("curl_easy_cleanup", api.easy_cleanup, why) &&
            lib->resolve("curl_easy_setopt", api.easy_setopt, why) &&
            lib->resolve("curl_easy_getinfo", api.easy_getinfo, why) &&
            lib->resolve("curl_easy_perform", api.easy_perform, why) &&
            lib->resolve("curl_easy_strerror", api.easy_strerror, why) &&
            lib->resolve("curl_slist_append", api.slist_append, why) &&
            lib->resolve("curl_slist_free_all", api.slist_free_all, why) &&
            lib->resolve("curl_url", api.url, why) &&
            lib->resolve("curl_url_cleanup", api.url_cleanup, why) &&
            lib->resolve("curl_url_set", api.url_set, why) &&
            lib->resolve("curl_url_get", api.url_get, why) &&
            lib->resolve("curl_easy_reset", api.easy_reset, why);
  if (!ok) return loadError(why);
  // Absent, and left null, when libcurl uses another TLS library.
  std::string noOpenSSL;
  (void)lib->resolve("SSL_CTX_set_cert_verify_callback", api.ssl_ctx_set_cert_verify_callback,
                     noOpenSSL);
  // Initialisation runs at most once per file, because OnFirstUse keeps the result of open.
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return loadError(file + ": " + api.easy_strerror(rc));
  }
  // Kept loaded for the rest of the process: libcurl and its TLS library do
  // not support being unloaded.
  lib->keep();
  return api;
}

dynlib::OnFirstUse<Api>& loader() {
  // The loader is allocated and never deleted, so Api pointers handed out stay valid even while
  // static objects are destroyed at exit.
  static auto* l = new dynlib::OnFirstUse<Api>(kDefaultFile, open);  // callers keep Api pointers
  return *l;
}

}  // namespace

errs::Result<const Api*> load() { return loader().load(); }

void setLibraryFile(std::string file) { loader().setFile(std::move(file)); }

}  // namespace curlapi
