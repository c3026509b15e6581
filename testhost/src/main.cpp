// Entry of the stand-in game: `vorlund_release [--frames N]`, run from the game folder. Runs
// engine/main.lua if present, then N frames (5 by default) or until a script calls Engine.quit.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "application.h"
#include "image_parser.h"

namespace {

constexpr const char* kMainScript = "engine/main.lua";
constexpr long kDefaultFrames = 5;

// The frame count from the command line; empty when the arguments are not understood.
std::optional<long> parse_frames(int argc, char** argv) {
  if (argc == 1) return kDefaultFrames;
  if (argc != 3 || std::strcmp(argv[1], "--frames") != 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long frames = std::strtol(argv[2], &end, 10);
  if (errno != 0 || end == argv[2] || *end != '\0' || frames < 0) return std::nullopt;
  return frames;
}

bool file_exists(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0;
}

int run_game(long frames) {
  engine::register_builtin_parsers();
  Application application;
  if (!application.start()) {
    std::fprintf(stderr, "vorlund_release: the VM refused the main Lua state\n");
    return 1;
  }
  if (file_exists(kMainScript)) application.run_main_script(kMainScript);
  for (long i = 0; i < frames && !application.quit_requested(); ++i) application.update();
  return application.exit_code();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<long> frames = parse_frames(argc, argv);
  if (!frames) {
    std::fprintf(stderr, "usage: %s [--frames N]\n", argv[0]);
    return 2;
  }
  const int code = run_game(*frames);
  // Scripts print through C stdio; closing states may print too, so flush only after that.
  std::fflush(stdout);
  return code;
}
