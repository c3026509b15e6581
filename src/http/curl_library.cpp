// Loading libcurl with dlopen and resolving the easy-interface functions.
#include "http/curl_library.h"

#include <dlfcn.h>

#include <memory>

namespace vldhook {

namespace {

struct LibraryClose {
  void operator()(void* handle) const { dlclose(handle); }
};

struct Loaded {
  // RTLD_NODELETE: closing only drops the reference; the TLS libraries libcurl brought in keep
  // their exit handlers valid until the process is gone.
  std::unique_ptr<void, LibraryClose> handle;
  CurlLibrary functions;
  std::string error;
};

template <typename Function>
bool resolve(void* handle, const char* name, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  if (!function) error = std::string("libcurl lacks ") + name;
  return function != nullptr;
}

Loaded load() {
  Loaded loaded;
  loaded.handle.reset(dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!loaded.handle) {
    const char* reason = dlerror();
    loaded.error = std::string("cannot load libcurl: ") + (reason ? reason : "unknown error");
    return loaded;
  }
  void* h = loaded.handle.get();
  CurlLibrary& f = loaded.functions;
  if (!resolve(h, "curl_global_init", f.global_init, loaded.error) ||
      !resolve(h, "curl_global_cleanup", f.global_cleanup, loaded.error) ||
      !resolve(h, "curl_easy_init", f.easy_init, loaded.error) ||
      !resolve(h, "curl_easy_setopt", f.easy_setopt, loaded.error) ||
      !resolve(h, "curl_easy_perform", f.easy_perform, loaded.error) ||
      !resolve(h, "curl_easy_getinfo", f.easy_getinfo, loaded.error) ||
      !resolve(h, "curl_easy_cleanup", f.easy_cleanup, loaded.error) ||
      !resolve(h, "curl_easy_strerror", f.easy_strerror, loaded.error)) {
    loaded.handle.reset();
  }
  return loaded;
}

}  // namespace

const CurlLibrary* LoadCurlLibrary(std::string& error) {
  static const Loaded loaded = load();
  error = loaded.error;
  return loaded.handle ? &loaded.functions : nullptr;
}

}  // namespace vldhook
