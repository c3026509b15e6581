// Temporary game folders, host runs and tool output for the host's tests.
#include "host_process.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

namespace testhost {

namespace fs = std::filesystem;

namespace {

struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_host(const std::string& folder, const std::string& out_path,
                            const std::string& err_path, std::vector<char*>& argv) {
  // The zero limit survives exec, so a host that crashes on purpose leaves no core file. The
  // terminating signal is still reported to waitpid.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int in = open("/dev/null", O_RDONLY);
  // _exit skips the exit handlers and stdio buffers copied from the parent by fork, which exit
  // would run and flush a second time. The parent sees 127 as the exit status of a host that could
  // not be started.
  if (out < 0 || err < 0 || in < 0 || chdir(folder.c_str()) != 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  unsetenv("LD_PRELOAD");
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

HostRun run_host(const GameFolder& folder, const std::vector<std::string>& arguments) {
  // Output goes to files beside the folder so a chatty host can never block on a pipe.
  GameFolder output("testhost-output", false);
  const std::string out_path = output.path() + "/stdout";
  const std::string err_path = output.path() + "/stderr";
  std::vector<std::string> words{host_exe()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) exec_host(folder.path(), out_path, err_path, argv);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  HostRun run;
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = moxtest::read_file(out_path);
  run.err = moxtest::read_file(err_path);
  return run;
}

std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  if (!pipe) {
    ADD_FAILURE() << "cannot run: " << command;
    return {};
  }
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, n);
  // Release hands the pipe over so that it is closed once, here, where the status can be read; the
  // deleter would discard it.
  const int status = pclose(pipe.release());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed: " << command;
  return text;
}

}  // namespace testhost
