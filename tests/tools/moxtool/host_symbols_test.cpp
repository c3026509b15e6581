// The doctor's ELF reading, in process: its list of host symbols against the loader's sources
// (every mangled name the platform layer looks up must be on it, so the list cannot fall behind
// the loader), and damaged files that must never be read past their end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "host_elf.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

// Mangled names in the string literals of `text`, adjacent literals joined as the compiler
// joins them.
std::set<std::string> mangled_literals(const std::string& text) {
  static const std::regex literal("\"((?:[^\"\\\\]|\\\\.)*)\"(\\s*\"((?:[^\"\\\\]|\\\\.)*)\")*");
  static const std::regex piece("\"((?:[^\"\\\\]|\\\\.)*)\"");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it) {
    std::string joined;
    const std::string whole = it->str();
    for (auto p = std::sregex_iterator(whole.begin(), whole.end(), piece); p != std::sregex_iterator(); ++p)
      joined += (*p)[1].str();
    if (joined.rfind("_ZN", 0) == 0 || joined.rfind("_ZNK", 0) == 0) names.insert(joined);
  }
  return names;
}

}  // namespace

TEST(MoxtoolHostSymbolsTest, EveryEngineSymbolTheLoaderUsesIsChecked) {
  std::set<std::string> listed;
  for (const auto& symbol : moxtool::host_symbols()) listed.insert(symbol.name);
  std::set<std::string> used;
  for (const auto& entry : fs::directory_iterator(std::string(MOX_SOURCE_ROOT) + "/platforms/linux/src")) {
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (const std::string& name : mangled_literals(text.str())) used.insert(name);
  }
  EXPECT_GE(used.size(), 15u) << "the scan finds the loader's symbol names";
  for (const std::string& name : used) EXPECT_TRUE(listed.count(name)) << name;
  EXPECT_TRUE(listed.count("lua_gettop") && listed.count("luaL_error") && listed.count("luaL_loadfilex"));
}

TEST(MoxtoolHostElfTest, ReadsTheGameAndSurvivesDamagedCopies) {
  const moxtool::ElfFile game = moxtool::read_elf(MOX_HOST_EXE, true);
  EXPECT_TRUE(game.elf && game.is64 && game.little && game.has_symtab);
  EXPECT_EQ(game.type, moxtool::kElfExecutable);
  EXPECT_EQ(game.machine, moxtool::kElfX86_64);
  EXPECT_TRUE(game.symtab.count("_ZN11Application6updateEv"));
  EXPECT_TRUE(game.dynsym.count("lua_loadx"));

  std::ifstream in(MOX_HOST_EXE, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string whole = bytes.str();
  const std::string path = (fs::temp_directory_path() / "moxtool-elf-test").string();
  auto read_variant = [&](const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return moxtool::read_elf(path, true);
  };
  // Cut short anywhere: what lies past the end is not read (the sanitizer build would tell).
  for (size_t size : {size_t(0), size_t(3), size_t(19), size_t(63), size_t(64), whole.size() / 2,
                      whole.size() - 1})
    EXPECT_LE(read_variant(whole.substr(0, size)).symtab.size(), game.symtab.size()) << size;
  EXPECT_FALSE(read_variant(whole.substr(0, 19)).elf);
  // Section table, entry sizes and string offsets pointing anywhere.
  for (size_t at : {size_t(40), size_t(58), size_t(60), size_t(62)}) {
    for (unsigned char value : {0x00, 0x7f, 0xff}) {
      std::string damaged = whole;
      for (size_t k = 0; k < 2; ++k) damaged[at + k] = static_cast<char>(value);
      EXPECT_LE(read_variant(damaged).symtab.size(), game.symtab.size()) << at;
    }
  }
  fs::remove(path);
}
