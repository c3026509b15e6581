// The loader's file and directory digests computed independently, by dir_digest.py with
// Python's hashlib, for tests to compare with.
#pragma once

#include <string>

namespace moxtest {

// kind "file" or "directory"; 64 hex digits, or "" (with a test failure) if the script failed.
std::string reference_digest(const std::string& kind, const std::string& path);

}  // namespace moxtest
