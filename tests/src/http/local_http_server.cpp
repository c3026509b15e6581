// Starting and stopping the test server as a child process; no mocking, real sockets.
#include "local_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>


namespace moxtest {

namespace {

// Runs `argv` to its end with its output discarded; true when it exits with status 0.
bool run_quietly(std::vector<std::string> argv) {
  pid_t child = fork();
  // A failed fork counts as a failed command.
  if (child < 0) return false;
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    // execvp wants a null-terminated array of writable char pointers; these point into `argv`,
    // which this function owns.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if the program could not be started. _exit skips the exit handlers and buffers
    // copied from the parent, and 127 makes the result false.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

LocalHttpServer::LocalHttpServer() {
  const std::string cert = directory_.at("cert.pem"), key = directory_.at("key.pem");
  if (!run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-keyout", key, "-out", cert})) {
    throw std::runtime_error("openssl could not make the test certificate");
  }
  const std::string script = std::string(MOX_SOURCE_ROOT) + "/tests/src/http/http_test_server.py";
  server_ = std::make_unique<ChildServer>(
      std::vector<std::string>{"python3", script, "--cert", cert, "--key", key});
  std::istringstream ports(server_->first_line());
  std::string word;
  if (!(ports >> word >> http_port_ >> tls_port_ >> closed_port_) || word != "ports")
    throw std::runtime_error("the test HTTP server did not start");
}

LocalHttpServer::~LocalHttpServer() = default;

// The path is appended as it is and needs its leading slash; an empty path gives the bare base
// address.
std::string LocalHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string LocalHttpServer::tls_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
}

std::string LocalHttpServer::closed_url() const {
  return "http://127.0.0.1:" + std::to_string(closed_port_) + "/";
}

std::string LocalHttpServer::get(const std::string& path) const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(http_port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // HTTP/1.0: the server closes the connection after the reply, which ends the read.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0)
        reply.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

}  // namespace moxtest
