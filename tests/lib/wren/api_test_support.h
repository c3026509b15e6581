// A VM fixture for embedding tests that records output and every error callback.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wren.h"

namespace wrentest {

struct Recorder {
  std::string output;
  std::vector<std::string> errors;  // "compile|runtime|trace module line: message"
};

class VmTest : public testing::Test {
 protected:
  VmTest();
  ~VmTest() override;
  // Creates the VM; tests may adjust config first.
  void start();
  WrenInterpretResult run(const char* source, const char* module = "main");

  WrenConfiguration config;
  Recorder recorder;
  WrenVM* vm = nullptr;
};

// Formats one error callback the way Recorder stores it.
std::string describeError(WrenErrorType type, const char* module, int line, const char* message);

}  // namespace wrentest
