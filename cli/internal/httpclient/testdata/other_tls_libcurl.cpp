// A libcurl built with a TLS library other than the program's OpenSSL: every
// function is there, no OpenSSL among its dependencies, and every transfer
// fails at once.
#include <curl/curl.h>

#include <cstdlib>

extern "C" {

CURLcode curl_global_init(long) { return CURLE_OK; }
void curl_free(void* p) { std::free(p); }

CURL* curl_easy_init() {
  static int handle;
  return &handle;
}
void curl_easy_cleanup(CURL*) {}
void curl_easy_reset(CURL*) {}
CURLcode curl_easy_setopt(CURL*, CURLoption, ...) { return CURLE_OK; }
CURLcode curl_easy_getinfo(CURL*, CURLINFO, ...) { return CURLE_OK; }
CURLcode curl_easy_perform(CURL*) { return CURLE_COULDNT_CONNECT; }
const char* curl_easy_strerror(CURLcode) { return "no transfer in this libcurl"; }

curl_slist* curl_slist_append(curl_slist* list, const char*) {
  static curl_slist item;
  return list != nullptr ? list : &item;
}
void curl_slist_free_all(curl_slist*) {}

CURLU* curl_url() { return nullptr; }
void curl_url_cleanup(CURLU*) {}
CURLUcode curl_url_set(CURLU*, CURLUPart, const char*, unsigned int) {
  return CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_get(CURLU*, CURLUPart, char**, unsigned int) { return CURLUE_OUT_OF_MEMORY; }
}
