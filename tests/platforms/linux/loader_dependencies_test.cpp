// The libraries the built loader names in its dynamic section: those it loads at their first use
// must not be among them, or the game would map them at start after all.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "game_folder.h"

namespace {

// The DT_NEEDED names of a 64-bit ELF file, read through its section headers.
std::vector<std::string> needed_libraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  Elf64_Ehdr header;
  if (file.size() < sizeof header) return names;
  std::memcpy(&header, file.data(), sizeof header);
  auto section = [&](size_t index) {
    Elf64_Shdr entry;
    std::memcpy(&entry, file.data() + header.e_shoff + index * sizeof entry, sizeof entry);
    return entry;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    for (size_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, file.data() + dynamic.sh_offset + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED)
        names.emplace_back(file.data() + strings.sh_offset + entry.d_un.d_val);
    }
  }
  return names;
}

TEST(LoaderDependenciesTest, LibrariesLoadedAtFirstUseAreNotNeeded) {
  const std::vector<std::string> needed = needed_libraries(moxtest::loader_so());
  // The reader itself works: the C library is always there.
  ASSERT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  for (const char* lazy : {"libopenal", "libcrypto", "libcurl"})
    for (const std::string& name : needed)
      EXPECT_NE(name.rfind(lazy, 0), 0u) << moxtest::loader_so() << " needs " << name;
}

}  // namespace
