// moxtool hash and moxtool idstring against the loader in the stand-in game: the digests a Lua
// mod gets from file.FileHash and file.DirectoryHash, and the idstrings the Lua asset functions
// and the Wren side compute or accept for the same texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "asset_fixture.h"
#include "tool_fixture.h"

namespace fa = moxtest::assets;
using moxtest::GameFolder;
using moxtest::lines_of;
using moxtooltest::lua_string;
using moxtooltest::run_tool;

namespace {

// The first word of each output line.
std::vector<std::string> first_words(const std::string& text) {
  std::vector<std::string> words;
  // For a line without a space, find gives npos and substr then takes the whole line.
  for (const std::string& line : lines_of(text)) words.push_back(line.substr(0, line.find(' ')));
  return words;
}

std::string hex_of(uint64_t value) {
  // Sixteen hex digits and the closing null. Leading zeros are kept, so 255 becomes
  // 00000000000000ff, the fixed width that the raw forms need.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// `text` as a Wren string literal.
std::string wren_string(const std::string& text) {
  std::string quoted = "\"";
  // The bytes are taken as unsigned, so those from 0x80 up do not turn negative and each prints as
  // two hex digits: ß, two bytes in UTF-8, becomes \xc3\x9f.
  for (unsigned char c : text) {
    // The percent sign is escaped because "%(" starts an interpolation in a Wren string.
    if (c == '"' || c == '\\' || c == '%') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      quoted += code;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string reversed_hex(const std::string& hex) {
  std::string out;
  // Takes the digits in pairs from the end, so "11df68" becomes "68df11". Stopping at i < 2 keeps
  // the unsigned index from wrapping; with an odd length the first digit would be dropped.
  for (size_t i = hex.size(); i >= 2; i -= 2) out += hex.substr(i - 2, 2);
  return out;
}

}  // namespace

TEST(MoxtoolHashTest, DigestsAreTheOnesLuaModsGet) {
  GameFolder game;
  game.write("mods/tree/a.txt", "one");
  game.write("mods/tree/B.txt", "two");
  game.write("mods/tree/sub/x", std::string("zero\0byte", 9));
  game.write("mods/tree/.git/HEAD", "left out at the top");
  game.write("mods/tree/sub/.git/kept", "kept below it");
  game.write("mods/empty.txt", "");
  const std::vector<std::string> paths = {"mods/tree", "mods/tree/", "mods/tree/sub",
                                          "mods/tree/sub/x", "mods/empty.txt"};
  std::vector<std::string> args = {"hash"};
  args.insert(args.end(), paths.begin(), paths.end());
  const auto tool = run_tool(game, args);
  ASSERT_EQ(tool.status, 0) << tool.err;
  const auto lines = lines_of(tool.out);
  ASSERT_EQ(lines.size(), paths.size()) << tool.out;

  std::string lua;
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(lines[i].substr(64), "  " + paths[i]);
    const bool file = paths[i].find('.') != std::string::npos || paths[i].back() == 'x';
    lua += "T.eq(" + lua_string(paths[i]) + ", file." + (file ? "FileHash" : "DirectoryHash") +
           "(" + lua_string(paths[i]) + "), " + lua_string(lines[i].substr(0, 64)) + ")\n";
  }
  game.write("mods/base/base.lua", "");
  game.write_main(lua + "T.finish()\n");
  const auto run = moxtest::run_host(game);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(MoxtoolHashTest, JsonAndMissingPaths) {
  GameFolder game;
  game.write("mods/one.txt", "1");
  // The missing path stands between two good ones, to show that the tool goes on after it and
  // keeps the order of the arguments.
  const auto run = run_tool(game, {"hash", "--json", "mods/one.txt", "mods/none", "mods"});
  EXPECT_EQ(run.status, 1) << "one path could not be hashed";
  EXPECT_EQ(run.err, "moxtool: hash: mods/none: no such file or folder\n");
  // The expected digests come from a second run without the missing path. Nothing may be written
  // under mods between the two runs, or the folder's digest would differ.
  const auto plain = run_tool(game, {"hash", "mods/one.txt", "mods"});
  ASSERT_EQ(plain.status, 0);
  const auto digests = first_words(plain.out);
  ASSERT_EQ(digests.size(), 2u);
  // A path that does not exist is listed with type "file" and an error in place of the digest.
  EXPECT_EQ(run.out, "[{\"path\":\"mods/one.txt\",\"type\":\"file\",\"digest\":\"" + digests[0] +
                         "\"},{\"path\":\"mods/none\",\"type\":\"file\",\"error\":\"no such file or "
                         "folder\"},{\"path\":\"mods\",\"type\":\"directory\",\"digest\":\"" +
                         digests[1] + "\"}]\n");
}

// The loader's Lua side finds an asset by the tool's idstring of its name, and by the tool's
// reading of each raw form; the Wren side hashes and normalises to the same values.
TEST(MoxtoolIdstringTest, LuaAndWrenAgree) {
  GameFolder game;
  fa::Manifest manifest;
  manifest.assets = {{"units/box", "unit", 0, {{"all_1", "the box"}}},
                     {"", "empty name", 0, {{"all_1", "nameless"}}},
                     {"#short", "unit", 0, {{"all_1", "hashed like text"}}}};
  fa::write_assets(game.path(), manifest);
  const std::vector<std::string> texts = {"units/box", "", "unit", "#short", "empty name",
                                          "Ünïcode/ß"};
  std::vector<std::string> args = {"idstring"};
  args.insert(args.end(), texts.begin(), texts.end());
  const auto plain = run_tool(game, args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto ids = lines_of(plain.out);
  ASSERT_EQ(ids.size(), texts.size());

  const std::string box = ids[0];
  const std::string upper = "@" + std::string(box.begin(), box.end());
  std::string upper_case = upper;
  for (char& c : upper_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto raw = run_tool(game, {"idstring", "--raw", "#" + box, "#" + reversed_hex(box) + "!",
                                   upper_case, "@" + box.substr(0, 4), "#" + box.substr(1), "units/box"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  const auto raw_ids = lines_of(raw.out);
  ASSERT_EQ(raw_ids.size(), 6u);
  EXPECT_EQ(raw_ids[0], box);
  EXPECT_EQ(raw_ids[1], box) << "'!' reverses the byte order";
  EXPECT_EQ(raw_ids[2], box) << "the Wren literal, any case";
  EXPECT_EQ(raw_ids[3], hex_of(fa::idstring("@" + box.substr(0, 4)))) << "a short literal is a name";
  EXPECT_EQ(raw_ids[4], hex_of(fa::idstring("#" + box.substr(1)))) << "so is a short '#' text";
  EXPECT_EQ(raw_ids[5], box);

  // Lua: the asset functions take the tool's values as raw idstrings.
  std::string lua =
      "local db = mox.asset_db\n"
      "T.eq('by the tool\\'s idstring', db.read_file('#" + box + "', '#" + ids[2] + "'), 'the box')\n"
      "T.eq('empty name', db.read_file('#" + ids[1] + "', '#" + ids[4] + "'), 'nameless')\n"
      "T.eq('hashed like text', db.read_file('#" + ids[3] + "', 'unit'), 'hashed like text')\n"
      "T.eq('reversed', db.read_file(" + lua_string("#" + reversed_hex(box) + "!") + ", 'unit'), 'the box')\n"
      "local ok, message = mox.pcall(db.read_file, '#0123456789abcdeg', 'unit')\n"
      "io.stderr:write('LUA ERROR ' .. message .. '\\n')\n"
      "Engine.parse_xml('some/name', 'xml', '<a/>')\n"
      "T.finish()\n";
  // Wren: IO.idstring_hash of the same texts, and Utils.normalise_hash of the literal.
  std::string wren =
      "import \"base/native\" for Logger, IO\n"
      "import \"base/native/Utils_001\" for Utils\n";
  for (size_t i = 0; i < texts.size(); ++i)
    wren += "Logger.log(\"hash " + std::to_string(i) + " \" + IO.idstring_hash(" +
            wren_string(texts[i]) + "))\n";
  wren += "Logger.log(\"normal \" + Utils.normalise_hash(\"" + upper_case + "\"))\n"
          "class BaseTweaker { static tweak(n, e, t) { t } }\n";
  game.write("mods/base/base.lua", "");
  game.write("mods/base/wren/base.wren", wren);
  game.write_main(lua);
  const auto run = moxtest::run_host(game);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const auto logged = moxtest::messages_of(run.out, "Log");
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_NE(std::find(logged.begin(), logged.end(), "[WREN] hash " + std::to_string(i) + " " + ids[i]),
              logged.end()) << texts[i];
  EXPECT_NE(std::find(logged.begin(), logged.end(), "[WREN] normal @" + box), logged.end());

  // A malformed raw text fails with the message the Lua side raises.
  const auto bad = run_tool(game, {"idstring", "--raw", "#0123456789abcdeg"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  const size_t at = run.err.find("LUA ERROR ");
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_EQ(bad.err, "moxtool: idstring: " + run.err.substr(at + 10, run.err.find('\n', at) - at - 10) + "\n");
  const auto bad_wren = run_tool(game, {"idstring", "--raw", "@0123456789abcdeX"});
  EXPECT_EQ(bad_wren.status, 1);
  EXPECT_EQ(bad_wren.err, "moxtool: idstring: Invalid hash value '@0123456789abcdeX': Not a valid ID literal\n");
  const auto json = run_tool(game, {"idstring", "--json", "units/box", "a\"b"});
  EXPECT_EQ(json.out, "[{\"text\":\"units/box\",\"idstring\":\"" + box + "\"},{\"text\":\"a\\\"b\",\"idstring\":\"" +
                          hex_of(fa::idstring("a\"b")) + "\"}]\n");
}
