// The HTTP tests' own server (http_test_server.py) on 127.0.0.1: started by the tests, with a
// fresh self-signed certificate for its TLS port, and stopped again when the object goes.
#pragma once

#include <memory>
#include <string>

#include "child_process.h"
#include "scratch.h"

namespace moxtest {

class LocalHttpServer {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error if it cannot.
  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  // The same path on the TLS port, whose certificate no client trusts.
  std::string tls_url(const std::string& path) const;
  // The body of a plain GET of `path`, made without libcurl over a socket of its own, so that
  // it works from an exit handler too; empty when the server does not answer.
  std::string get(const std::string& path) const;
  // A URL on a port where nothing accepts: the connection is refused, no name is looked up.
  std::string closed_url() const;

 private:
  ScratchFolder directory_{"moxhttp", false};  // the certificate and its key
  std::unique_ptr<ChildServer> server_;        // declared after: stopped before they go
  int http_port_ = 0, tls_port_ = 0, closed_port_ = 0;
};

}  // namespace moxtest
