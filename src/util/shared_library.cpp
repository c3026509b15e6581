// Opening a library with dlopen and looking its functions up by name.
#include "util/shared_library.h"

#include <dlfcn.h>

namespace vldhook {

void SharedLibrary::Close::operator()(void* handle) const { dlclose(handle); }

// RTLD_NODELETE: closing only drops the reference. The library, and those it brought in, may
// have registered exit handlers (OpenSSL's clean-up, say), which must stay valid until the
// process is gone.
SharedLibrary::SharedLibrary(const char* soname, std::string label)
    : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)), label_(std::move(label)) {
  if (handle_) return;
  const char* reason = dlerror();
  error_ = "cannot load " + label_ + ": " + (reason ? reason : "unknown error");
}

void* SharedLibrary::Symbol(const char* name) {
  if (!handle_) return nullptr;
  void* address = dlsym(handle_.get(), name);
  if (!address) {
    error_ = label_ + " lacks " + name;
    handle_.reset();
  }
  return address;
}

}  // namespace vldhook
