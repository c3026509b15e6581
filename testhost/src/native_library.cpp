// Loading of native add-on functions, and the handles that keep their code mapped.
#include "native_library.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <vector>

namespace engine {

namespace {

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// Every state may hold these functions until it is closed, and the states are closed when the
// Application ends, before static destruction releases the handles.
class OpenLibraries {
 public:
  void keep(LibraryHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.push_back(std::move(handle));
  }

 private:
  std::mutex mutex_;
  std::vector<LibraryHandle> handles_;
};

OpenLibraries& open_libraries() {
  static OpenLibraries libraries;
  return libraries;
}

std::string last_dl_error(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? text : fallback;
}

}  // namespace

lua_CFunction load_native_function(const char* path, const char* symbol, std::string& error) {
  dlerror();
  LibraryHandle handle(dlopen(path, RTLD_NOW | RTLD_GLOBAL));
  if (!handle) {
    error = last_dl_error("dlopen failed");
    return nullptr;
  }
  void* address = dlsym(handle.get(), symbol);
  if (address == nullptr) {
    error = last_dl_error("symbol is null");
    return nullptr;
  }
  open_libraries().keep(std::move(handle));
  return reinterpret_cast<lua_CFunction>(address);
}

}  // namespace engine
