// A libcurl older than 7.62, without the URL API (curl_url*). Nothing may be
// called in a library that lacks functions: every one aborts.
#include <cstdlib>

extern "C" {
void curl_global_init() { std::abort(); }
void curl_free() { std::abort(); }
void curl_easy_init() { std::abort(); }
void curl_easy_cleanup() { std::abort(); }
void curl_easy_setopt() { std::abort(); }
void curl_easy_getinfo() { std::abort(); }
void curl_easy_perform() { std::abort(); }
void curl_easy_strerror() { std::abort(); }
void curl_slist_append() { std::abort(); }
void curl_slist_free_all() { std::abort(); }
}
