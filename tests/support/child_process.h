// A helper program the tests start beside the host (a local server): it reports itself on the
// first line of its standard output and runs until its standard input closes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace moxtest {

class ChildServer {
 public:
  // Starts `argv` (looked up in PATH) and reads its first output line. Both pipes are
  // close-on-exec, so no other child (a host run) keeps the server's input open. Throws
  // std::runtime_error when the process cannot be started.
  explicit ChildServer(const std::vector<std::string>& argv);
  // Closes the server's input, which stops it, and waits for it.
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  // The first line the server printed, without its line end ("" if it printed none).
  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // the server's standard input
  std::string first_line_;
};

}  // namespace moxtest
