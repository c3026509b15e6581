// libcurl, loaded when the first request is made rather than with the loader: a game whose mods
// never fetch anything does not map libcurl and its TLS, LDAP and SSH libraries, and a missing
// libcurl costs only the requests instead of the whole loader.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vldhook {

// The easy-interface functions the loader uses.
struct CurlLibrary {
  CURLcode (*global_init)(long flags) = nullptr;
  void (*global_cleanup)() = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* handle) = nullptr;
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
  void (*easy_cleanup)(CURL* handle) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
};

// The multi-interface functions the transfer thread drives every transfer with. Apart from
// the easy ones because curl_multi_poll and curl_multi_wakeup came only with libcurl 7.68: an
// older libcurl still serves requests, each on a thread of its own.
struct CurlMultiLibrary {
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle) = nullptr;
  CURLMcode (*multi_perform)(CURLM* multi, int* running) = nullptr;
  CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd* extra, unsigned extra_count,
                          int timeout_ms, int* ready) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM* multi) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM* multi) = nullptr;
};

// The loaded library, or null (with the reason in `error`) when it or one of its functions
// is not there. Loaded once, on the first call; stays loaded until the process ends.
const CurlLibrary* LoadCurlLibrary(std::string& error);
// The same for the multi interface, from the same library.
const CurlMultiLibrary* LoadCurlMultiLibrary(std::string& error);

}  // namespace vldhook
