// file.DirectoryHash at mod scale: the loader's digest of a 1 GB tree of mixed file sizes
// against sha256sum over the same files, printed as a ratio. Not a test: never run by CTest.

// usage: hashing_bench [megabytes (default 1024)] [runs (default 1)]; needs sha256sum.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/util.h"

namespace fs = std::filesystem;

namespace {

// Sizes in the proportions of an installed mod: a few large archives and sound banks, some
// textures, many scripts and small data files. Each group takes its share of the total.
struct Group {
  const char* directory;
  size_t file_size;
  double share;
};
const Group kGroups[] = {
    {"archives", 64u << 20, 0.45},
    {"textures", 2u << 20, 0.35},
    {"lua/scripts", 48u << 10, 0.15},
    {"data/small", 2u << 10, 0.05},
};

void write_tree(const fs::path& root, size_t total) {
  std::mt19937_64 random(20261222);
  std::string block(1u << 20, '\0');
  for (const Group& group : kGroups) {
    const auto share = static_cast<size_t>(static_cast<double>(total) * group.share);
    const size_t count = std::max<size_t>(1, share / group.file_size);
    for (size_t i = 0; i < count; ++i) {
      const fs::path file = root / group.directory / ("d" + std::to_string(i % 16)) /
                            ("f" + std::to_string(i) + ".bin");
      fs::create_directories(file.parent_path());
      std::ofstream out(file, std::ios::binary);
      for (size_t left = group.file_size; left > 0;) {
        for (size_t j = 0; j + 8 <= block.size(); j += 8) {
          const uint64_t word = random();
          std::memcpy(&block[j], &word, 8);
        }
        const size_t piece = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(piece));
        left -= piece;
      }
    }
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `command` and returns what it printed.
std::string output_of(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
  }
  return output;
}

// The directory digest rebuilt from sha256sum's per-file lines, so both sides are known to
// have read the same bytes.
std::string digest_from_sha256sum(const std::string& listing, const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> files;  // path, hex digest
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 66) files.emplace_back(prefix + line.substr(66), line.substr(0, 64));
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return vldhook::Util::CompareStringsCaseInsensitive(a.first, b.first);
  });
  std::string text;
  for (const auto& file : files) text += file.second;
  return vldhook::Util::sha256(text);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  const fs::path root = fs::temp_directory_path() / ("moxhashbench-" + std::to_string(getpid()));
  const std::string prefix = root.string() + "/";

  auto start = std::chrono::steady_clock::now();
  write_tree(root, megabytes << 20);
  size_t files = 0, bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    bytes += entry.file_size();
  }
  std::printf("tree: %zu files, %.1f MB, written in %.1f s\n", files, bytes / 1e6,
              seconds_since(start));

  // sha256sum is given paths relative to the tree, in one process, like one DirectoryHash.
  const std::string sha256sum =
      "cd '" + prefix + "' && find . -type f -printf '%P\\0' | xargs -0 sha256sum";
  output_of(sha256sum + " > /dev/null");  // both sides then read from the page cache
  int status = 0;
  for (int run = 1; run <= runs; ++run) {
    start = std::chrono::steady_clock::now();
    const std::string loader = vldhook::Util::GetDirectoryHash(prefix);
    const double loader_seconds = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const std::string listing = output_of(sha256sum);
    const double tool_seconds = seconds_since(start);
    const bool same = digest_from_sha256sum(listing, prefix) == loader;
    std::printf("run %d: DirectoryHash %.3f s (%.0f MB/s), sha256sum %.3f s (%.0f MB/s), "
                "ratio %.2f, digests %s\n",
                run, loader_seconds, bytes / 1e6 / loader_seconds, tool_seconds,
                bytes / 1e6 / tool_seconds, loader_seconds / tool_seconds,
                same ? "agree" : "DIFFER");
    if (!same) status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
