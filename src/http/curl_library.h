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

// The loaded library, or null (with the reason in `error`) when it or one of its functions
// is not there. Loaded once, on the first call; stays loaded until the process ends.
const CurlLibrary* LoadCurlLibrary(std::string& error);

}  // namespace vldhook
