// Times each benchmark script on our VM (in process, VM creation included) and the same
// program on PUC Lua 5.1, and prints the ratio; the goal is a ratio at or below 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "wren.h"

namespace {

const char* const kBenchmarks[] = {"fib", "binary_trees", "method_call", "strings",
                                   "map_numeric", "map_string", "fibers", "deltablue"};

std::string gOutput;

void capture(WrenVM*, const char* text) { gOutput += text; }

void reportError(WrenVM*, WrenErrorType, const char* module, int line, const char* message) {
  std::fprintf(stderr, "[%s line %d] %s\n", module == nullptr ? "" : module, line, message);
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of three runs; the output of the last run is returned through output.
double timeWren(const std::string& source, std::string* output) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    gOutput.clear();
    auto start = std::chrono::steady_clock::now();
    WrenConfiguration config;
    wrenInitConfiguration(&config);
    config.writeFn = capture;
    config.errorFn = reportError;
    WrenVM* vm = wrenNewVM(&config);
    WrenInterpretResult result = wrenInterpret(vm, "main", source.c_str());
    wrenFreeVM(vm);
    double elapsed = seconds(start);
    if (result != WREN_RESULT_SUCCESS) return -1;
    if (elapsed < best) best = elapsed;
  }
  *output = gOutput;
  return best;
}

double timeLua(const std::string& path, std::string* output) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(("lua5.1 '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    if (pclose(pipe) != 0) return -1;
    double elapsed = seconds(start);
    if (elapsed < best) best = elapsed;
    *output = text;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : WREN_BENCH_DIR;
  std::printf("%-14s %10s %10s %8s\n", "benchmark", "wren (s)", "lua (s)", "ratio");
  int failures = 0;
  for (const char* name : kBenchmarks) {
    std::ifstream in(dir + "/" + name + ".wren");
    std::stringstream source;
    source << in.rdbuf();
    std::string wrenOut;
    std::string luaOut;
    double wren = timeWren(source.str(), &wrenOut);
    double lua = timeLua(dir + "/" + name + ".lua", &luaOut);
    bool same = wrenOut == luaOut;
    if (wren < 0 || lua < 0 || !same) ++failures;
    std::printf("%-14s %10.3f %10.3f %8.2f%s\n", name, wren, lua, lua > 0 ? wren / lua : 0.0,
                same ? "" : "  (outputs differ)");
  }
  return failures == 0 ? 0 : 1;
}
