// Command-line runner: runs a script as the main module with imports resolved beside it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "wren.h"

namespace {

// Reads the script named on the command line, runs it in a fresh Wren VM and turns the outcome
// into an exit code. During the run the VM calls back for imports: resolveModule turns the
// imported name into a path without extension, and loadModule reads that path plus ".wren". The
// main module is named in the same form, so its relative imports start from the script's own
// directory. File reads separate "did not open" from "opened but failed", which run needs to
// choose its message and code.
bool readFile(const std::string& path, std::string* out, bool* found) {
  FILE* file = std::fopen(path.c_str(), "rb");
  *found = file != nullptr;
  if (file == nullptr) return false;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out->append(buffer, n);
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool isRelative(const char* name) {
  return std::strncmp(name, "./", 2) == 0 || std::strncmp(name, "../", 3) == 0;
}

// Joins importer directory and a relative name, dropping "." and folding "..".
std::string normalise(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  bool dotted = path.rfind("./", 0) == 0;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left to cancel stays in a relative path, so "../../x" keeps both; at
      // an absolute root it is dropped, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) result += (i == 0 ? "" : "/") + parts[i];
  // Restores the "./" that the loop dropped, so one module keeps one name: "./dir/../util" gives
  // "./util", while "./../x" gives "../x".
  if (dotted && (parts.empty() || parts[0] != "..")) result = "./" + result;
  if (result.empty()) result = ".";
  return result;
}

// Returning `name` itself leaves a plain name such as "random" unchanged. Any other result is a
// new malloc block that the VM takes over and frees through its default allocator, so it must not
// point into a local string.
const char* resolveModule(WrenVM*, const char* importer, const char* name) {
  if (name[0] != '/' && !isRelative(name)) return name;
  std::string base(importer);
  size_t slash = base.rfind('/');
  std::string dir = slash == std::string::npos ? "" : base.substr(0, slash);
  std::string joined = dir.empty() ? std::string(name) : dir + "/" + name;
  if (name[0] == '/') joined = name;
  std::string result = normalise(joined);
  char* copy = static_cast<char*>(std::malloc(result.size() + 1));
  std::memcpy(copy, result.c_str(), result.size() + 1);
  return copy;
}

// Counterpart of the malloc in loadModule; the VM calls it once it has finished with the source.
void freeSource(WrenVM*, const char*, WrenLoadModuleResult result) {
  std::free(const_cast<char*>(result.source));
}

// A null source tells the VM that the module could not be loaded.
WrenLoadModuleResult loadModule(WrenVM*, const char* name) {
  WrenLoadModuleResult result{nullptr, nullptr, nullptr};
  std::string source;
  bool found = false;
  if (!readFile(std::string(name) + ".wren", &source, &found)) return result;
  char* copy = static_cast<char*>(std::malloc(source.size() + 1));
  std::memcpy(copy, source.c_str(), source.size() + 1);
  result.source = copy;
  result.onComplete = freeSource;
  return result;
}

void write(WrenVM*, const char* text) { std::fputs(text, stdout); }

void reportError(WrenVM*, WrenErrorType type, const char* module, int line, const char* message) {
  switch (type) {
    case WREN_ERROR_COMPILE: std::fprintf(stderr, "[%s line %d] %s\n", module, line, message); break;
    case WREN_ERROR_RUNTIME: std::fprintf(stderr, "%s\n", message); break;
    case WREN_ERROR_STACK_TRACE: std::fprintf(stderr, "[%s line %d] in %s\n", module, line, message); break;
  }
}

// Cuts at the first dot of the last component only, so dots in directories survive:
// "lib.d/main.wren" becomes "./lib.d/main".
std::string moduleNameFor(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t componentStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find('.', componentStart);
  std::string name = dot == std::string::npos ? path : path.substr(0, dot);
  bool simple = path[0] != '/' && !isRelative(path.c_str());
  return simple ? "./" + name : name;
}

int run(int argc, char** argv) {
  if (argc != 2) {
    std::printf("This is a Wren runner.\nUsage: wren_run [file]\n");
    return 64;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("wren_run is running on Wren version %s\n", WREN_VERSION_STRING);
    return 1;
  }
  // The C library would allocate stdout's buffer at the first print, often after a script has
  // freed many small blocks, and that first large allocation makes malloc merge all of them
  // at once. A buffer of our own keeps that cost out of the script's first print.
  static char outBuffer[1 << 16];
  std::setvbuf(stdout, outBuffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof outBuffer);
  std::string path = argv[1];
  std::string source;
  bool found = false;
  if (!readFile(path, &source, &found)) {
    std::fprintf(stderr, found ? "Could not read file \"%s\".\n" : "Could not find file \"%s\".\n", path.c_str());
    return found ? 74 : 66;
  }
  WrenConfiguration config;
  wrenInitConfiguration(&config);
  config.resolveModuleFn = resolveModule;
  config.loadModuleFn = loadModule;
  config.writeFn = write;
  config.errorFn = reportError;
  config.initialHeapSize = 1024 * 1024 * 100;
  WrenVM* vm = wrenNewVM(&config);
  WrenInterpretResult result = wrenInterpret(vm, moduleNameFor(path).c_str(), source.c_str());
  std::fflush(stdout);
  wrenFreeVM(vm);
  if (result == WREN_RESULT_COMPILE_ERROR) return 65;
  if (result == WREN_RESULT_RUNTIME_ERROR) return 70;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The VM turns failed allocations of a running script into runtime errors; this catches the
  // rest (reading the file, creating the VM).
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("Out of memory.\n", stderr);
    return 70;
  }
}
