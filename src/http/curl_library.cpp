// Loading libcurl and resolving the easy-interface functions.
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

}  // namespace

const CurlLibrary* LoadCurlLibrary(std::string& error) {
  // The HTTP manager's constructor calls this, so the static is complete before the manager is and
  // is destroyed after it; the manager's destructor can still call global_cleanup.
  static const LibraryTable<CurlLibrary> library("libcurl.so.4", "libcurl", resolve);
  return library.Find(error);
}

}  // namespace vldhook
