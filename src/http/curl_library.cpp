// Loading libcurl and resolving the easy- and multi-interface functions.
#include "http/curl_library.h"

#include "util/shared_library.h"

namespace vldhook {

namespace {

// A function added to CurlLibrary needs its own line here: callers use these pointers without a
// null check, and a field left out would stay null.
void resolve(SharedLibrary& library, CurlLibrary& f) {
  library.Resolve("curl_global_init", f.global_init);
  library.Resolve("curl_global_cleanup", f.global_cleanup);
  library.Resolve("curl_easy_init", f.easy_init);
  library.Resolve("curl_easy_setopt", f.easy_setopt);
  library.Resolve("curl_easy_perform", f.easy_perform);
  library.Resolve("curl_easy_getinfo", f.easy_getinfo);
  library.Resolve("curl_easy_cleanup", f.easy_cleanup);
  library.Resolve("curl_easy_strerror", f.easy_strerror);
}

void resolve_multi(SharedLibrary& library, CurlMultiLibrary& f) {
  library.Resolve("curl_multi_init", f.multi_init);
  library.Resolve("curl_multi_add_handle", f.multi_add_handle);
  library.Resolve("curl_multi_remove_handle", f.multi_remove_handle);
  library.Resolve("curl_multi_perform", f.multi_perform);
  library.Resolve("curl_multi_poll", f.multi_poll);
  library.Resolve("curl_multi_wakeup", f.multi_wakeup);
  library.Resolve("curl_multi_info_read", f.multi_info_read);
  library.Resolve("curl_multi_cleanup", f.multi_cleanup);
}

}  // namespace

const CurlLibrary* LoadCurlLibrary(std::string& error) {
  // The HTTP manager's constructor calls this, so the static is complete before the manager is and
  // is destroyed after it; the manager's destructor can still call global_cleanup.
  static const LibraryTable<CurlLibrary> library("libcurl.so.4", "libcurl", resolve);
  return library.Find(error);
}

}  // namespace vldhook

namespace vldhook {

const CurlMultiLibrary* LoadCurlMultiLibrary(std::string& error) {
  static const LibraryTable<CurlMultiLibrary> library("libcurl.so.4", "libcurl", resolve_multi);
  return library.Find(error);
}

}  // namespace vldhook
