// Runs dir_digest.py and reads the one line it prints.
#include "digest_reference.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace moxtest {

std::string reference_digest(const std::string& kind, const std::string& path) {
  // Both paths sit in single quotes so that the shell keeps spaces in them; path itself must not
  // contain a single quote.
  const std::string command = "python3 '" MOX_SOURCE_ROOT "/tests/src/util/dir_digest.py' " +
                              kind + " '" + path + "'";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // Success is judged by length: a SHA-256 digest is 32 bytes, so 64 hex digits once newlines are
  // gone.
  EXPECT_EQ(output.size(), 64u) << "dir_digest.py failed: " << command;
  return output.size() == 64 ? output : "";
}

}  // namespace moxtest
