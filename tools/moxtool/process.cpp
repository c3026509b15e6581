// run_child: fork, exec and both pipes read until the child closes them, so that neither
// fills up and blocks it.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tool.h"

namespace moxtool {

namespace {

// A pipe whose ends close with it.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // O_CLOEXEC closes both original ends when the child calls exec. The copies dup2 makes do not
    // inherit the flag, so the child's output stays connected.
    if (pipe2(fd, O_CLOEXEC) != 0) throw Failure("cannot make a pipe");
  }
  ~Pipe() {
    for (int end : fd)
      if (end >= 0) close(end);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    // Marks the end as closed, so the destructor does not close a descriptor number that may have
    // been reused since.
    fd[i] = -1;
  }
};

}  // namespace

TemporaryFolder::TemporaryFolder(const std::string& prefix, const std::string& what) {
  std::error_code error;
  path_ = (std::filesystem::temp_directory_path(error) / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, which leaves the real name in path_.
  if (!mkdtemp(path_.data())) {
    path_.clear();
    throw Failure("cannot make a temporary folder" + (what.empty() ? "" : " for " + what));
  }
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

ChildResult run_child(const std::vector<std::string>& argv, const std::string& folder,
                      const std::map<std::string, std::optional<std::string>>& environment,
                      int timeout_seconds) {
  Pipe out_pipe, err_pipe;
  std::vector<char*> args;
  // execv takes pointers to non-const characters, so the words are copied. The copy must not
  // change while args points into it.
  std::vector<std::string> words = argv;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) throw Failure("cannot start " + argv[0]);
  if (child == 0) {
    dup2(out_pipe.fd[1], 1);
    dup2(err_pipe.fd[1], 2);
    if (chdir(folder.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : environment) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    execv(args[0], args.data());
    // Reached only if execv fails. _exit skips the destructors and the buffered output inherited
    // from the parent; the parent sees 127, or 126 for a failed chdir.
    _exit(127);
  }
  // The parent must drop its write ends, or read would never report the end of the output.
  out_pipe.close_end(1);
  err_pipe.close_end(1);
  ChildResult result;
  pollfd fds[2] = {{out_pipe.fd[0], POLLIN, 0}, {err_pipe.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int open = 2;
  while (open > 0) {
    // Recomputed on each pass, so output that keeps arriving does not extend the time limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(child, SIGKILL);
      result.timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop while the
        // other is still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Also needed after a kill, to collect the child and learn the signal that ended it.
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace moxtool
