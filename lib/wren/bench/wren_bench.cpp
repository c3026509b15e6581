// Times each benchmark script as a whole process (start-up included) on our VM's runner, on
// the reference implementation's runner, on PUC Lua 5.1 (for the scripts with a Lua twin) and
// optionally on a previous build's runner, in one run: the commands take turns, and each
// figure is the median of its runs. Every script prints a checksum; a row whose outputs
// differ between the runners is marked and makes the exit status 1.
//
//   wren_bench [--runs N] [--reference REF_WREN] [--baseline OLD_WREN_RUN] [SCRIPT_DIR]
//
// The reference runner is --reference, else $WREN_REFERENCE, else kReferencePath when that
// exists; without one its columns show "-".
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kBenchmarks[] = {
    "fib",          "binary_trees", "method_call", "strings",        "map_numeric",
    "map_string",   "fibers",       "deltablue",   "for",            "string_equals",
    "fiber_create", "fiber_chain",  "map_string_ops", "gc_trees",    "gc_lists"};

// Not timed on the reference: its List.join is written in Wren and copies the text so far for
// every element, so `strings` (200,000 parts) runs for minutes there.
const char* const kNotOnReference[] = {"strings"};

bool onReference(const char* name) {
  for (const char* skipped : kNotOnReference) {
    if (std::strcmp(skipped, name) == 0) return false;
  }
  return true;
}

const char* const kReferencePath = "/work/shared/tools/wren-0.4.0/wren";

bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

struct Run {
  double seconds = -1;  // negative: the command failed
  std::string output;
};

// Runs argv with its standard output (and error) read through a pipe; times start to exit.
Run runProcess(const std::vector<std::string>& argv) {
  Run run;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return run;
  // The clock starts before fork, so process creation and program loading count towards the time.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return run;
  }
  if (pid == 0) {
    // Both streams share one pipe, so error messages take part in the output comparison too.
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips flushing the stdio buffers copied from the
    // parent, which could print the table header twice; 127 is non-zero, so the parent records a
    // failed run.
    _exit(127);
  }
  // The parent must drop its own write end, or read would never report end of file once the child
  // exits.
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  // Drained before waitpid: a child that fills the pipe blocks until someone reads, so waiting
  // first could hang both processes.
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) run.seconds = elapsed;
  return run;
}

// Sorts its own copy and needs at least one value. {3, 1, 2} gives 2; {4, 1, 2, 3} gives (2 + 3) /
// 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
  std::vector<std::string> command;
  std::vector<double> times;
  std::string output;
  // Stays set once any run fails, even if later runs succeed.
  bool failed = false;
};

void runOnce(Series& series) {
  Run run = runProcess(series.command);
  if (run.seconds < 0) series.failed = true;
  series.times.push_back(run.seconds);
  series.output = run.output;
}

// The machine's load (the first three figures of /proc/loadavg), or "unknown".
std::string loadAverage() {
  FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "unknown";
  double a = 0, b = 0, c = 0;
  int read = std::fscanf(file, "%lf %lf %lf", &a, &b, &c);
  std::fclose(file);
  if (read != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
  return text;
}

// Prints a median and its ratio, or dashes for a command that was not run.
void printColumn(const std::vector<double>& times, double ours, bool present) {
  if (!present) {
    std::printf(" %9s %8s", "-", "-");
    return;
  }
  double m = median(times);
  std::printf(" %9.3f %8.2f", m, ours / m);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = WREN_BENCH_DIR;
  std::string baseline;
  std::string reference;
  if (const char* env = std::getenv("WREN_REFERENCE")) reference = env;
  if (reference.empty() && fileExists(kReferencePath)) reference = kReferencePath;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
      baseline = argv[++i];
    } else if (std::strcmp(argv[i], "--reference") == 0 && i + 1 < argc) {
      reference = argv[++i];
    } else {
      dir = argv[i];
    }
  }
  std::printf("load average at start: %s\n", loadAverage().c_str());
  std::printf("reference: %s\n", reference.empty() ? "none" : reference.c_str());
  std::printf("%-14s %9s %9s %8s %9s %8s", "benchmark", "wren (s)", "ref (s)", "wren/ref", "lua (s)",
              "wren/lua");
  if (!baseline.empty()) std::printf(" %9s %9s", "base (s)", "speed-up");
  std::printf("\n");
  int failures = 0;
  for (const char* name : kBenchmarks) {
    std::string script = dir + "/" + name;
    bool hasLua = fileExists(script + ".lua");
    Series wren{{WREN_RUN_PATH, script + ".wren"}, {}, {}, false};
    Series ref{{reference, script + ".wren"}, {}, {}, false};
    Series lua{{"lua5.1", script + ".lua"}, {}, {}, false};
    Series base{{baseline, script + ".wren"}, {}, {}, false};
    std::vector<Series*> others;
    bool hasRef = !reference.empty() && onReference(name);
    if (hasRef) others.push_back(&ref);
    if (hasLua) others.push_back(&lua);
    if (!baseline.empty()) others.push_back(&base);
    for (int run = 0; run < runs; ++run) {
      runOnce(wren);
      for (Series* other : others) runOnce(*other);
    }
    bool same = true;
    bool ok = !wren.failed;
    for (Series* other : others) {
      same = same && other->output == wren.output;
      ok = ok && !other->failed;
    }
    ok = ok && same;
    if (!ok) ++failures;
    double w = median(wren.times);
    std::printf("%-14s %9.3f", name, w);
    printColumn(ref.times, w, hasRef);
    printColumn(lua.times, w, hasLua);
    if (!baseline.empty()) {
      double b = median(base.times);
      std::printf(" %9.3f %8.2fx", b, b / w);
    }
    std::printf("%s\n", ok ? "" : (same ? "  (a run failed)" : "  (outputs differ)"));
    std::fflush(stdout);  // a row at a time, for whoever watches a long run
  }
  std::printf("load average at end: %s\n", loadAverage().c_str());
  return failures == 0 ? 0 : 1;
}
