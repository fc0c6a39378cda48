// libcurl, loaded when the first request needs it rather than when the
// program starts: the library and the ones it pulls in (TLS, Kerberos, LDAP)
// would otherwise cost every command, most of which send no HTTP request.
// The types and constants come from <curl/curl.h>; the functions from here.
#pragma once

#include <curl/curl.h>

#include <string>

#include "common/pkg/errs/errs.h"

namespace curlapi {

// The libcurl functions the HTTP client calls, named without "curl_".
struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_easy_reset) easy_reset;
  // OpenSSL's SSL_CTX_set_cert_verify_callback as libcurl's own dependencies
  // provide it; nullptr when libcurl uses another TLS library. Whoever sets
  // a check on the TLS contexts libcurl makes compares it with the one the
  // program calls.
  void* ssl_ctx_set_cert_verify_callback;
};

// The functions of libcurl, loaded and initialised (curl_global_init) on the
// first call, once per process and thread-safe. When the library or one of
// its functions cannot be found, a user error:
//   cannot load libcurl (<why>); install the libcurl4 package
errs::Result<const Api*> load();

// For tests: the file load() opens from now on ("" : libcurl.so.4). Each
// file is opened at most once per process; a library once loaded stays.
void setLibraryFile(std::string file);

}  // namespace curlapi
