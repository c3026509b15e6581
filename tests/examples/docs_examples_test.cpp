// Every Lua and Wren example of docs/ runs in the stand-in game with the loader, so none can rot.
//
// One game per page. The page's fenced blocks decide what happens:
//   ```lua / ```wren          an example: run (Lua) or loaded as a module (Wren)
//   ```<any> file=<path>      a file of the game folder, written as it stands
//   ```text output            lines that standard output must show, in this order (each
//                             block on its own: two blocks may show lines of any order)
//   ```sh in=<folder>         shell commands run in that folder of the game folder first
//   ```<any> not run: <why>   skipped, for the reason given
// Indented blocks (signatures, log excerpts) and other languages are not examples.
//
// The Lua examples of a page run one after the other in one chunk from the engine script, each
// at its own line number, so an error names the page and line. Each Wren example is a module
// (`// module <name>` lines start further modules), loaded when the VM starts; one that defines
// BaseTweaker is the base mod's module itself. The pages' mods/mymod and game assets come from
// the fixture below, and https://example.org/ is the demo's news server, serving its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "asset_fixture.h"
#include "audio_fixture.h"
#include "example_support.h"
#include "game_folder.h"

namespace fs = std::filesystem;
using moxtest::examples::DocBlock;
using moxtest::GameFolder;
using moxtest::RunOptions;
using moxtest::RunResult;

namespace {

// What a page's examples need beyond the common fixture, and what they must show.
struct PageSetup {
  bool framework = false;                  // the example framework as mods/base
  std::vector<std::string> example_mods;   // examples/mods/<name> installed too
  std::string files_of;                    // the file blocks of another page come first
  std::string before;                      // engine script lines before the examples
  std::string checks;                      // engine script lines of the last frame
  int frames = 5;
  bool sound = false;                      // Ogg files and OpenAL Soft's null backend
  std::vector<std::string> allowed_errors; // error lines the examples cause on purpose (regex)
  std::vector<std::string> required;       // log messages that must appear (regex)
  std::vector<std::string> shell_output;   // what the page's shell commands must print (regex)
  int status = 0;
  std::string crash_report;                // the start of mods/logs/crash.txt
};

std::map<std::string, PageSetup> setups() {
  std::map<std::string, PageSetup> s;
  s["docs/formats.md"].shell_output = {
      "\nd7914fe546b684688bb95f4f888a92dfc680603a75f23eb823658031fff766d9  -\n",
      "\na7714b14e55f7fbfc19131515793dda1ffc3b99831c4f7fcf2ce166efaa9d1ec  -\n"};
  s["docs/lua-api/asset-db.md"].required = {"^the menu has an English text$"};
  s["docs/lua-api/async-io.md"].frames = 10;
  s["docs/lua-api/async-io.md"].required = {"^saved data:    \\{\"level\": [34]\\}$"};
  auto& crashes = s["docs/lua-api/crashes.md"];
  crashes.status = 1;
  crashes.allowed_errors = {"^Fatal Error, Aborting: Lua runtime error: mods/base/base.lua:4: bad thing"};
  crashes.crash_report =
      "Lua runtime error: mods/base/base.lua:4: bad thing\n\nstack traceback:\n"
      "\t[C]: in function 'error'\n\tmods/base/base.lua:4: in function 'explode'\n"
      "\tmods/base/base.lua:6: in main chunk\n";
  s["docs/lua-api/custom-assets.md"].checks =
      "T.eq('the file replaces the asset', DB:open('xml', 'settings/difficulty'), \"<difficulty level='hard'/>\")";
  s["docs/lua-api/files.md"].required = {"^mod folder    mymod$", "^installed$"};
  s["docs/lua-api/hashing.md"].frames = 10;
  s["docs/lua-api/hashing.md"].required = {"^hash of    mods/mymod    [0-9a-f]{64}$"};
  s["docs/lua-api/http.md"].frames = 60;
  s["docs/lua-api/http.md"].required = {"^latest version    1\\.2\\.3$"};
  s["docs/lua-api/log.md"].required = {"^loaded    3    files$", "^value:    $", "^flag    true$"};
  s["docs/lua-api/misc.md"].required = {"^hook    a\\.lua$", "^hook    b\\.lua$",
                                        "^table id    0x[0-9a-f]+$"};
  s["docs/lua-api/plugins.md"].required = {"^plugin    true    example 1\\.0$", "^hello, mod$", "^ready$"};
  s["docs/lua-api/protected-calls.md"].allowed_errors = {"^broken\nstack traceback:"};
  s["docs/lua-api/protected-calls.md"].required = {"^that failed; the log has the traceback$"};
  s["docs/lua-api/scriptdata.md"].required = {"^32-bit document$"};
  s["docs/lua-api/unzip.md"].frames = 60;
  s["docs/lua-api/unzip.md"].required = {"^update unpacked$"};
  s["docs/lua-api/unzip.md"].checks =
      "T.eq('unpacked', file.FileExists('mods/mymod_new/mymod/main.lua'), true)";
  s["docs/lua-api/vm.md"].required = {"^the update runs$"};
  s["docs/lua-api/xaudio.md"].sound = true;
  s["docs/lua-api/xaudio.md"].checks = "T.eq('audio set up', mox.xaudio.issetup(), true)";
  s["docs/wren-api/README.md"].required = {"^\\[WREN\\] mod folder: mymod$",
                                           "^\\[WREN\\] mods/mymod/data/table.txt holds 17 characters$",
                                           "^\\[WREN\\] the idstring of units/box is [0-9a-f]{16}$"};
  s["docs/wren-api/asset-hooks.md"].checks =
      "T.eq('from the Wren loader', DB:open('xml', 'settings/mymod'), '<settings volume=\"7\"/>')\n"
      "T.eq('from the plain file', DB:open('stream', 'music/menu'), 'menu music')";
  s["docs/wren-api/lua-bridge.md"].checks =
      "T.eq('greet', mox.wren_io.invoke('mymod', 'api', nil, 'greet', 'Lua'), 'hello Lua')\n"
      "T.eq('add', mox.wren_io.invoke('mymod', 'api', {}, 'add', 2, 3), 5)";
  s["docs/wren-api/tweaking.md"].checks =
      "T.match('tweaked', Engine.parse_xml('units/all', 'xml', '<units><unit/></units>'), 'hp=\"20\"')";
  s["docs/wren-api/xml.md"].required = {
      "^\\[WREN\\] <units><unit name=\"a\" hp=\"20\" /><!-- old --><unit name=\"b\" hp=\"20\" />"
      "<unit name=\"c\" /></units>\n$"};
  auto& mods = s["docs/mods.md"];
  mods.framework = true;
  mods.example_mods = {"news", "journal"};
  mods.before = "Engine.parse_xml('settings/demo', 'xml', \"<settings><volume value='7'/></settings>\")";
  mods.frames = 6;
  mods.checks =
      "T.eq('the later mod wins', DB:open('xml', 'settings/difficulty'),\n"
      "     \"<difficulty level='hard'/>\\n\")";
  // The Wren side logs after every Lua mod has loaded, so these lines cannot follow the page.
  mods.required = {"^\\[WREN\\] \\[ambience\\] rain 3 thunder true sky grey$",
                   "^\\[WREN\\] \\[feast\\] the midsummer feast is in summer$"};
  auto& standin = s["docs/stand-in-game.md"];
  standin.framework = true;
  standin.example_mods = {"news", "journal"};
  standin.files_of = "docs/mods.md";
  standin.frames = 100;
  return s;
}

std::vector<std::string> pages_with_examples() {
  std::vector<std::string> pages;
  const fs::path root = MOX_SOURCE_ROOT;
  for (const auto& entry : fs::recursive_directory_iterator(root / "docs")) {
    if (entry.path().extension() != ".md") continue;
    const std::string page = fs::relative(entry.path(), root).generic_string();
    for (const auto& block : moxtest::examples::doc_blocks(page)) {
      if (block.language == "lua" || block.language == "wren" ||
          block.words.rfind("file=", 0) == 0) {
        pages.push_back(page);
        break;
      }
    }
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Appends `block` to `text` so that its first line is line `line` of `text`.
void place(std::string& text, int line, const std::string& block) {
  const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  text.append(std::max(0, line - 1 - lines), '\n');
  text += block;
}

// A log or output line without its time and source position, as the pages print them.
std::string normalised(const std::string& line) {
  static const std::regex time("^(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM) ");
  static const std::regex position("^(Log|WARNING|FATAL ERROR):  \\([^)]*\\) ");
  return std::regex_replace(std::regex_replace(line, time, ""), position, "$1:  (…) ");
}

// Files and assets that the examples of every page may refer to.
void write_fixture(const GameFolder& game, const std::string& served) {
  game.write("mods/base/base.lua", "");
  game.write("mods/mymod/main.lua", "log('the main script of mymod')\n");
  game.write("mods/mymod/saved.json", "{\"level\": 3}");
  game.write("mods/mymod/data/table.txt", "a table of mymod\n");
  game.write("mods/mymod/extra.lua", "return 'extra'\n");
  game.write("mods/mymod/settings.lua", "return { volume = 7 }\n");
  game.write("mods/mymod/scripts/b.lua", "");
  game.write("mods/mymod/scripts/a.lua", "");
  game.write("mods/mymod/difficulty.xml", "<difficulty level='hard'/>");
  game.write("mods/mymod/menu.stream", "menu music");
  game.write("mods/mymod/hashes/a.txt", "hello");
  game.write("mods/mymod/hashes/B.txt", "");
  fs::create_directories(game.at("mods/downloads"));
  fs::create_directories(game.at("mods/mymod/native"));
  fs::copy_file(MOX_DOC_PLUGIN, game.at("mods/mymod/native/example_plugin.so"));

  namespace assets = moxtest::assets;
  assets::Manifest manifest;
  manifest.languages = {{"english", 1}, {"german", 2}};
  manifest.assets = {
      {"settings/difficulty", "xml", 0, {{"all_1", "<difficulty level='normal'/>"}}},
      // An empty scriptdata document in the 32-bit layout: six empty lists, root nil.
      {"settings/difficulty", "sequence_manager", 0, {{"all_1", std::string(104, '\0')}}},
      {"strings/menu", "strings", 1, {{"all_1", "Start game"}}},
      {"strings/menu", "strings", 2, {{"all_1", "Spiel starten"}}},
  };
  assets::write_assets(game.path(), manifest);

  // What https://example.org/ serves.
  fs::create_directories(served + "/mymod");
  std::ofstream(served + "/mymod/version.txt") << "1.2.3";
  std::string output;
  const std::string zip = "import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                          "    z.writestr('mymod/main.lua', \"log('new version')\\n\")\n";
  ASSERT_EQ(moxtest::examples::run_program({"python3", "-c", zip, served + "/mymod.zip"}, output), 0)
      << output;
}

void write_sounds(const GameFolder& game) {
  audiotest::write_ogg(game, "mods/mymod/click.ogg", 1, 22050, 1);
  audiotest::write_ogg(game, "mods/mymod/music.ogg", 2, 22050, 1);
}

// A Wren example as modules: the whole block, or the parts that `// module <name>` lines start.
struct WrenModule {
  std::string name, text;
};

std::vector<WrenModule> wren_modules(const DocBlock& block) {
  static const std::regex header("^// module ([A-Za-z0-9_/]+)$");
  std::vector<WrenModule> modules;
  std::istringstream lines(block.text);
  int line = block.line;
  for (std::string text; std::getline(lines, text); ++line) {
    std::smatch m;
    if (std::regex_match(text, m, header)) {
      modules.push_back({m[1], ""});
    } else if (modules.empty()) {
      modules.push_back({"mymod/example_" + std::to_string(block.line), ""});
    }
    place(modules.back().text, line, text + "\n");
  }
  return modules;
}

std::string module_file(const std::string& name) {
  const auto slash = name.find('/');
  return "mods/" + name.substr(0, slash) + "/wren/" + name.substr(slash + 1) + ".wren";
}

class DocsExamplesTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DocsExamplesTest, RunInTheStandInGame) {
  const std::string page = GetParam();
  const auto all = setups();
  const PageSetup setup = all.count(page) ? all.at(page) : PageSetup{};

  GameFolder game, served_folder;
  const std::string served = served_folder.at("served");
  write_fixture(game, served);
  if (setup.sound) write_sounds(game);
  if (setup.framework) moxtest::examples::install_framework(game);
  for (const auto& name : setup.example_mods) moxtest::examples::install_example_mod(game, name);

  std::vector<DocBlock> blocks;
  if (!setup.files_of.empty())
    for (const auto& block : moxtest::examples::doc_blocks(setup.files_of))
      if (block.words.rfind("file=", 0) == 0) blocks.push_back(block);
  for (const auto& block : moxtest::examples::doc_blocks(page)) blocks.push_back(block);

  std::string lua;
  std::vector<WrenModule> modules;
  std::vector<std::vector<std::string>> outputs;
  std::string shell;
  bool own_main = false;
  for (const auto& block : blocks) {
    if (block.words.rfind("not run:", 0) == 0) {
      std::cout << page << ":" << block.line << " not run:" << block.words.substr(8) << "\n";
    } else if (block.words.rfind("file=", 0) == 0) {
      const std::string path = block.words.substr(5);
      game.write(path, block.text);
      own_main = own_main || path == "engine/main.lua";
    } else if (block.language == "sh" && block.words.rfind("in=", 0) == 0) {
      const std::string folder = game.at(block.words.substr(3));
      std::string printed;
      EXPECT_EQ(moxtest::examples::run_program({"sh", "-ec", "cd '" + folder + "'\n" + block.text}, printed), 0)
          << page << ":" << block.line << "\n" << printed;
      shell += "\n" + printed;
    } else if (block.words == "output") {
      outputs.push_back(moxtest::lines_of(block.text));
    } else if (block.language == "lua") {
      place(lua, block.line, block.text);
    } else if (block.language == "wren") {
      for (auto& module : wren_modules(block)) modules.push_back(module);
    }
  }

  // Only pages that download need the server.
  std::unique_ptr<moxtest::examples::NewsServer> server;
  if (lua.find("https://example.org/") != std::string::npos) {
    server = std::make_unique<moxtest::examples::NewsServer>(served);
    lua = replaced(lua, "https://example.org/", server->url("/"));
  }

  std::string imports;
  std::string base;
  for (const auto& module : modules) {
    if (module.text.find("class BaseTweaker") != std::string::npos) {
      ASSERT_TRUE(base.empty()) << page << " has two examples that define BaseTweaker";
      base = module.text;
    } else {
      game.write(module_file(module.name), module.text);
      imports += "import \"__raw_force_load/" + module.name + "\"\n";
    }
  }
  if (!setup.framework) {
    if (base.empty()) base = "class BaseTweaker {\n  static tweak(name, ext, text) { text }\n}\n";
    game.write("mods/base/wren/base.wren", base + "\n" + imports);
  } else {
    ASSERT_TRUE(modules.empty()) << "the framework's pages show their Wren code as mod files";
  }

  if (!own_main) {
    game.write("engine/page.lua", lua);
    game.write_main(R"lua(local ffi = require("ffi")
ffi.cdef("int usleep(unsigned int usec);")
)lua" + setup.before + R"lua(
Engine.parse_xml("docs/start", "xml", "<start/>")   -- the Wren VM starts with the page's modules
local input = assert(io.open("engine/page.lua"))
local chunk, problem = loadstring(input:read("*a"), "@)lua" + page + R"lua(")
input:close()
if T.check("the examples compile", chunk ~= nil, problem) then
  local ok, message = xpcall(chunk, debug.traceback)
  T.check("the examples run", ok, message)
end
function engine_update(frame)
  ffi.C.usleep(10000)   -- time for background work
  if frame == )lua" + std::to_string(setup.frames) + R"lua( then
)lua" + setup.checks + R"lua(
    T.done()
  end
end
)lua");
  }

  RunOptions options;
  options.frames = setup.frames;
  if (setup.sound) options.env["ALSOFT_DRIVERS"] = "null";
  RunResult run = moxtest::run_host(game, options);
  ASSERT_EQ(run.status, setup.status) << run.out << run.err;
  if (setup.status == 0 && !own_main) {
    EXPECT_LUA_CHECKS(run);
  }

  // No error that the page does not cause on purpose.
  for (const auto& line : moxtest::log_lines(run.out)) {
    const bool error = line.type == "FATAL ERROR" ||
                       (line.type == "Log" && line.message.rfind("[WREN ERR]", 0) == 0);
    if (!error) continue;
    const bool allowed = std::any_of(
        setup.allowed_errors.begin(), setup.allowed_errors.end(),
        [&](const std::string& pattern) { return std::regex_search(line.message, std::regex(pattern)); });
    EXPECT_TRUE(allowed) << "an error line: " << line.message;
  }
  for (const auto& pattern : setup.required) {
    const std::regex form(pattern);
    const auto lines = moxtest::log_lines(run.out);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const moxtest::LogLine& line) {
      return std::regex_search(line.message, form);
    })) << "no log line matches " << pattern << "\n" << run.out;
  }
  for (const auto& pattern : setup.shell_output)
    EXPECT_TRUE(std::regex_search(shell, std::regex(pattern)))
        << "the shell commands did not print " << pattern << ":" << shell;
  // The output each block of the page shows, in its order.
  const auto shown = moxtest::lines_of(run.out);
  for (const auto& output : outputs) {
    auto at = shown.begin();
    for (const auto& line : output) {
      at = std::find_if(at, shown.end(), [&](const std::string& got) {
        return normalised(got) == normalised(line);
      });
      EXPECT_NE(at, shown.end()) << "the page shows, the game did not: " << line << "\n" << run.out;
      if (at == shown.end()) break;
      ++at;
    }
  }
  if (!setup.crash_report.empty()) {
    EXPECT_EQ(game.read("mods/logs/crash.txt").rfind(setup.crash_report, 0), 0u)
        << game.read("mods/logs/crash.txt");
  }
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(5);  // without "docs/"
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Docs, DocsExamplesTest, ::testing::ValuesIn(pages_with_examples()), test_name);

}  // namespace
