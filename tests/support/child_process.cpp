// Starting and stopping a helper server as a real child process.
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace moxtest {

ChildServer::ChildServer(const std::vector<std::string>& argv) {
  int to_server[2], from_server[2];
  if (pipe2(to_server, O_CLOEXEC) != 0 || pipe2(from_server, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(to_server[0], 0);
    dup2(from_server[1], 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(to_server[0]);
  close(from_server[1]);
  input_ = to_server[1];
  // Byte by byte, so nothing after the line is consumed.
  char c = 0;
  while (read(from_server[0], &c, 1) == 1 && c != '\n') first_line_.push_back(c);
  close(from_server[0]);
}

ChildServer::~ChildServer() {
  if (input_ >= 0) close(input_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace moxtest
