// Preloaded next to the loader: counts the mprotect calls the loader makes, one byte appended per
// call to the file named by MOX_TEST_MPROTECT_LOG, so a test reads the count as the file's size.
// Only calls from libmox.so count: the host's LuaJIT changes the protection of its own machine
// code as it sees fit.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using mprotect_fn = int (*)(void*, size_t, int);

bool from_loader(const void* caller) {
  Dl_info info{};
  if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
  return std::strstr(info.dli_fname, "libmox.so") != nullptr;
}

void count_one() {
  const char* path = std::getenv("MOX_TEST_MPROTECT_LOG");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char mark = 'p';
  (void)!write(fd, &mark, 1);
  close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int mprotect(void* address, size_t length,
                                                               int protection) {
  static const auto real = reinterpret_cast<mprotect_fn>(dlsym(RTLD_NEXT, "mprotect"));
  if (from_loader(__builtin_return_address(0))) count_one();
  return real(address, length, protection);
}
