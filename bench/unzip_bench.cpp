// unzip at mod scale: the loader's extraction of a 200 MB archive of thousands of files against
// Info-ZIP's unzip of the same archive, printed as a ratio, and the peak memory (resident set)
// of both on that archive and on a 1 MB archive holding a real 1 GiB entry. Not a test: never
// run by CTest.

// usage: unzip_bench [runs (default 3)]; needs `unzip` on the PATH.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/compression.h"
#include "zip_writer.h"

namespace fs = std::filesystem;

namespace {

// Text that deflates about as well as Lua and XML do.
std::string text_file(std::mt19937& random, size_t size) {
  static const char* words[] = {"local ", "function ", "end\n", "return ", "self.", "<node ",
                                "name=\"", "\" />\n", "if ", " then\n", "value", "tweak_data",
                                "managers.", "= {\n", "},\n", "true", "false", "nil"};
  std::string text;
  while (text.size() < size) {
    text += words[random() % (sizeof words / sizeof *words)];
    text += std::to_string(random() % 1000);
  }
  text.resize(size);
  return text;
}

// Bytes that do not compress, like textures and sounds.
std::string binary_file(std::mt19937& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// About 200 MB: 1000 binary files of 150 KB, half stored, and 3000 deflated text files of 64 KB.
void write_archive(const std::string& path) {
  std::mt19937 random(20240601);
  moxtest::ZipWriter zip;
  for (int i = 0; i < 1000; ++i)
    zip.file("mod/assets/tex" + std::to_string(i % 40) + "/t" + std::to_string(i) + ".bin",
             binary_file(random, 150 * 1024), i % 2 == 0);
  for (int i = 0; i < 3000; ++i)
    zip.file("mod/lua/dir" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".lua",
             text_file(random, 64 * 1024), true);
  zip.save(path);
}

void write_zeros_archive(const std::string& path, uint64_t size) {
  moxtest::ZipWriter().add(moxtest::zeros_entry("zeros.bin", size)).save(path);
}

// Peak resident set, in MiB, of a child process that runs `body`, and whether it exited 0.
template <typename Body>
double peak_rss_mib(const Body& body, bool& ok) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  rusage usage{};
  ok = wait4(child, &status, 0, &usage) == child && WIFEXITED(status) &&
       WEXITSTATUS(status) == 0 && ok;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Peak memory of the loader's extraction and of Info-ZIP's on `archive`, each into a fresh folder.
void print_peak_memory(const char* what, const std::string& archive, bool& ok) {
  fs::remove_all("loader");
  fs::remove_all("infozip");
  const double loader = peak_rss_mib(
      [&] {
        std::cout.setstate(std::ios::failbit);  // the loader's log line
        return vldhook::Util::ExtractZIPArchive(archive, "loader") ? 0 : 1;
      },
      ok);
  const double infozip = peak_rss_mib(
      [&] {
        execlp("unzip", "unzip", "-q", "-o", archive.c_str(), "-d", "infozip",
               static_cast<char*>(nullptr));
        return 127;
      },
      ok);
  std::printf("peak RSS, %s: ExtractZIPArchive %.1f MiB   Info-ZIP unzip %.1f MiB\n", what, loader,
              infozip);
  fs::remove_all("loader");
  fs::remove_all("infozip");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Both extractions must have produced the same files, or the timing compares nothing.
bool same_trees(const fs::path& a, const fs::path& b) {
  size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(a)) {
    if (!item.is_regular_file()) continue;
    const fs::path other = b / fs::relative(item.path(), a);
    std::ifstream x(item.path(), std::ios::binary), y(other, std::ios::binary);
    std::stringstream xs, ys;
    xs << x.rdbuf();
    ys << y.rdbuf();
    if (!y || xs.str() != ys.str()) return false;
    ++files;
  }
  return files == 4000;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path work = fs::temp_directory_path() / ("mox-unzip-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  fs::current_path(work);  // the loader's log goes here too
  std::cout << "writing the archives..." << std::endl;
  // In a child: the writer holds everything in memory, and a fork of a large process would
  // start each measured child with that much resident.
  bool ok = true;
  peak_rss_mib(
      [] {
        write_archive("mod.zip");
        write_zeros_archive("zeros.zip", 1ull << 30);
        return 0;
      },
      ok);
  if (!ok) {
    std::cerr << "unzip_bench: the archives could not be written" << std::endl;
    return 1;
  }
  const auto archive_mib = fs::file_size("mod.zip") >> 20;
  std::cout << "archive: " << archive_mib << " MiB, 4000 files" << std::endl;

  // Memory first, while this process is still small.
  print_peak_memory(("mod.zip, " + std::to_string(archive_mib) + " MiB").c_str(), "mod.zip", ok);
  print_peak_memory("zeros.zip, one real 1 GiB entry", "zeros.zip", ok);

  std::vector<double> loader, infozip;
  for (int run = 0; run < runs && ok; ++run) {
    fs::remove_all("loader");
    fs::remove_all("infozip");
    auto start = std::chrono::steady_clock::now();
    std::cout.setstate(std::ios::failbit);  // the loader's log line
    ok = vldhook::Util::ExtractZIPArchive("mod.zip", "loader");
    std::cout.clear();
    loader.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    ok = std::system("unzip -q -o mod.zip -d infozip") == 0 && ok;
    infozip.push_back(seconds_since(start));
    ok = ok && same_trees("infozip", "loader");
  }
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(work);
  if (!ok) {
    std::cerr << "unzip_bench: an extraction failed or the two trees differ" << std::endl;
    return 1;
  }
  const double a = median(loader), b = median(infozip);
  std::printf("ExtractZIPArchive: %.3f s   Info-ZIP unzip: %.3f s   ratio: %.2f (median of %d)\n",
              a, b, a / b, runs);
  return 0;
}
