// Times each benchmark script as a whole process (start-up included) on our VM's runner and
// the same program on PUC Lua 5.1, and optionally on a previous build's runner, in one run:
// the commands take turns, and each figure is the median of its runs.
//
//   wren_bench [--runs N] [--baseline OLD_WREN_RUN] [SCRIPT_DIR]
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

// Each name stands for two files in the script directory: "fib" needs both fib.wren and fib.lua.
const char* const kBenchmarks[] = {"fib",        "binary_trees", "method_call", "strings",
                                   "map_numeric", "map_string",  "fibers",      "deltablue",
                                   "for",        "string_equals"};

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

}  // namespace

int main(int argc, char** argv) {
  std::string dir = WREN_BENCH_DIR;
  std::string baseline;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      // At least one run, because median cannot take an empty list.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      dir = argv[i];
    }
  }
  std::printf("%-14s %9s %9s %8s", "benchmark", "wren (s)", "lua (s)", "wren/lua");
  if (!baseline.empty()) std::printf(" %9s %9s", "base (s)", "speed-up");
  std::printf("\n");
  int failures = 0;
  for (const char* name : kBenchmarks) {
    std::string script = dir + "/" + name;
    Series wren{{WREN_RUN_PATH, script + ".wren"}, {}, {}, false};
    Series lua{{"lua5.1", script + ".lua"}, {}, {}, false};
    Series base{{baseline, script + ".wren"}, {}, {}, false};
    for (int run = 0; run < runs; ++run) {
      runOnce(wren);
      if (!baseline.empty()) runOnce(base);
      runOnce(lua);
    }
    // Only the output of the last run of each command is compared, since runOnce overwrites it.
    bool same = wren.output == lua.output && (baseline.empty() || wren.output == base.output);
    bool ok = same && !wren.failed && !lua.failed && (baseline.empty() || !base.failed);
    if (!ok) ++failures;
    double w = median(wren.times);
    double l = median(lua.times);
    // Below 1 means Wren was faster: 0.3 s against 0.6 s prints 0.50.
    std::printf("%-14s %9.3f %9.3f %8.2f", name, w, l, w / l);
    if (!baseline.empty()) {
      double b = median(base.times);
      std::printf(" %9.3f %8.2fx", b, b / w);
    }
    std::printf("%s\n", ok ? "" : (same ? "  (a run failed)" : "  (outputs differ)"));
  }
  return failures == 0 ? 0 : 1;
}
