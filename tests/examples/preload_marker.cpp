// A library that stands for whatever LD_PRELOAD holds before the loader is added to it (such as
// Steam's overlay): it only says that it was loaded.
#include <unistd.h>

__attribute__((constructor)) static void say_loaded() {
  static const char kLine[] = "preload marker loaded\n";
  ssize_t written = write(2, kLine, sizeof kLine - 1);
  static_cast<void>(written);
}
