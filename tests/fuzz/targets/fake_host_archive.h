// The bytes behind a fake engine archive (fake_host_archive.cpp), passed as its store.
#pragma once

#include <string>

namespace moxfuzz {

struct FakeStore {
  std::string bytes;
};

}  // namespace moxfuzz
