// Faults from outside the loader, end to end in the stand-in game. Each is reported the way the
// API says, nothing already on disk is lost, and the game runs on to its end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "game_folder.h"
#include "zip_writer.h"

namespace fs = std::filesystem;
using moxtest::GameFolder;
using moxtest::messages_of;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::run_host;

namespace {

// wait_for(cond, finish) runs frames (a millisecond apart) until cond holds, then checks.
const std::string kPrelude = moxtest::wait_for_prelude(1);

// The scripts end the run themselves, once the fault has shown.
RunResult run_game(const GameFolder& game, const std::string& lua, int frames = 100000) {
  moxtest::ScriptOptions options;
  options.ending = moxtest::Ending::None;
  options.run.frames = frames;
  return run_script(game, kPrelude + lua, options);
}

// A small disk: a tmpfs of `bytes` at `path`, in a mount namespace of this test process alone
// (ctest runs every test in a process of its own); the game started from here sees it, nothing
// else does, and it goes with the process.
bool mount_small_disk(const std::string& path, size_t bytes, std::string& why) {
  if (unshare(CLONE_NEWNS) != 0) {
    why = std::string("no mount namespace: ") + std::strerror(errno);
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("cannot make mounts private: ") + std::strerror(errno);
    return false;
  }
  fs::create_directories(path);
  const std::string options = "size=" + std::to_string(bytes);
  if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Fills the disk holding `path` until a write fails for want of space.
void fill_disk(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

#define MOUNT_SMALL_DISK_OR_SKIP(path, bytes)                               \
  do {                                                                      \
    std::string why;                                                        \
    if (!mount_small_disk((path), (bytes), why)) GTEST_SKIP() << why;       \
  } while (0)

TEST(FaultTest, AsyncWriteOnAFullDiskFailsAndKeepsTheOldFile) {
  GameFolder game;
  MOUNT_SMALL_DISK_OR_SKIP(game.at("mods/disk"), 64 * 1024);
  game.write("mods/disk/save.txt", "the old save\n");
  fill_disk(game.at("mods/disk/filler"));
  const RunResult run = run_game(game,
      "local big, dev, small\n"
      "mox.async_io.write('mods/disk/save.txt', string.rep('n', 256 * 1024),\n"
      "  function(...) big = {...} end)\n"
      "mox.async_io.write('/dev/full', 'x', function(...) dev = {...} end)\n"
      "wait_for(function() return big and dev end, function()\n"
      "  T.eq('the full disk fails the write', big[1], false)\n"
      "  T.match('and says why', big[2], 'No space left on device')\n"
      "  T.eq('a device that is always full fails it too', dev[1], false)\n"
      "  T.match('and says why', dev[2], 'No space left on device')\n"
      "  T.check('the game ran on', frame >= 1, frame)\n"
      "end)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(game.read("mods/disk/save.txt"), "the old save\n");
  EXPECT_EQ(names_in(game.at("mods/disk")), (std::vector<std::string>{"filler", "save.txt"}));
}

TEST(FaultTest, ExtractionOnAFullDiskFailsAndKeepsTheOldFiles) {
  GameFolder game;
  MOUNT_SMALL_DISK_OR_SKIP(game.at("mods/disk"), 64 * 1024);
  game.write("mods/disk/mod/save.txt", "the old save\n");
  game.write("mods/disk/mod/config.txt", "the old config\n");
  moxtest::ZipWriter()
      .file("config.txt", "a new config\n")
      .file("save.txt", std::string(256 * 1024, 'n'), true)
      .save(game.at("mods/update.zip"));
  fill_disk(game.at("mods/disk/filler"));
  const RunResult run = run_game(game,
      "T.eq('the full disk fails the extraction', unzip('mods/update.zip', 'mods/disk/mod'), false)\n"
      "wait_for(function() return frame >= 3 end, function() end)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(game.read("mods/disk/mod/save.txt"), "the old save\n");
  const std::string config = game.read("mods/disk/mod/config.txt");
  EXPECT_TRUE(config == "the old config\n" || config == "a new config\n") << config;
  EXPECT_EQ(names_in(game.at("mods/disk/mod")), (std::vector<std::string>{"config.txt", "save.txt"}));
  EXPECT_FALSE(messages_of(run.out, "WARNING").empty()) << run.out;
}

// The hashing thread reads the files in sorted order while the game thread removes them from
// the end: some are gone before their turn. Either form of result is right, a digest (when
// the removals came too late) or nil with the reason; the game never stops.
TEST(FaultTest, FilesRemovedWhileTheirFolderIsHashed) {
  GameFolder game;
  const std::string chunk(64 * 1024, 'h');
  for (int i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "mods/tree/f%03d.bin", i);
    game.write(name, chunk);
  }
  game.write("mods/single.bin", chunk);
  const RunResult run = run_game(game,
      "local dir, single\n"
      "file.DirectoryHash('mods/tree', function(...) dir = {n = select('#', ...), ...} end)\n"
      "file.FileHash('mods/single.bin', function(...) single = {n = select('#', ...), ...} end)\n"
      "os.remove('mods/single.bin')\n"
      "for i = 199, 100, -1 do os.remove(string.format('mods/tree/f%03d.bin', i)) end\n"
      "local function valid(r, path)\n"
      "  if r[1] ~= nil then return #r[1] == 64 and r[2] == path end\n"
      "  return r[2] == path and type(r[3]) == 'string' and\n"
      "    r[3]:find('No such file or directory', 1, true) ~= nil\n"
      "end\n"
      "wait_for(function() return dir and single end, function()\n"
      "  T.check('the folder gives a digest or the reason', valid(dir, 'mods/tree'), tostring(dir[3]))\n"
      "  T.check('the file gives a digest or the reason', valid(single, 'mods/single.bin'),\n"
      "    tostring(single[3]))\n"
      "  log('folder: ' .. tostring(dir[1] or dir[3]))\n"
      "  log('file: ' .. tostring(single[1] or single[3]))\n"
      "end)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// One HTTP server thread on 127.0.0.1: "/dies" sends a tenth of its declared body and closes;
// "/stalls" sends as much and then nothing until the server stops; "/ok" answers at once.
class FaultyServer {
 public:
  FaultyServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FaultyServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Waits up to `ms` for the stop; true when stopping.
  bool stopping(int ms) {
    for (int waited = 0; waited < ms && !stop_; waited += 10) poll(nullptr, 0, 10);
    return stop_;
  }

  void answer(int client) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
    }
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    std::string reply;
    if (path == "/ok") {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfine";
    } else {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
              std::string(10000, 'b');
    }
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (path == "/stalls") stopping(120000);
  }

  void serve() {
    std::vector<std::thread> clients;
    while (!stop_) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) break;
      clients.emplace_back([this, client] {
        answer(client);
        close(client);
      });
    }
    for (std::thread& client : clients) client.join();
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(FaultTest, AServerThatDiesMidBodyGivesAFailedRequestWithWhatArrived) {
  FaultyServer server;
  GameFolder game;
  const RunResult run = run_game(game,
      "local got\n"
      "dohttpreq('" + server.url("/dies") + "', function(body, id, st) got = {body = body, st = st} end)\n"
      "wait_for(function() return got end, function()\n"
      "  T.eq('not a success', got.st.querySucceeded, false)\n"
      "  T.eq('the status that arrived', got.st.statusCode, 200)\n"
      "  T.eq('the bytes that arrived', got.body, string.rep('b', 10000))\n"
      "  T.check('a reason', type(got.st.error) == 'string' and #got.st.error > 0, tostring(got.st.error))\n"
      "end)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// libcurl gives up on a transfer that moves less than 1000 bytes a second for 30 seconds:
// this test takes that long. Meanwhile the game runs frames and other requests complete.
TEST(FaultTest, AStalledServerCostsOnlyItsOwnRequest) {
  FaultyServer server;
  GameFolder game;
  const RunResult run = run_game(game,
      "local stalled, other, other_frame\n"
      "dohttpreq('" + server.url("/stalls") + "', function(body, id, st) stalled = {body = body, st = st, frame = frame} end)\n"
      "dohttpreq('" + server.url("/ok") + "', function(body) other = body other_frame = frame end)\n"
      "wait_for(function() return stalled end, function()\n"
      "  T.eq('the other request was served', other, 'fine')\n"
      "  T.check('long before the stalled one ended', other_frame < stalled.frame, other_frame)\n"
      "  T.eq('the stalled request failed', stalled.st.querySucceeded, false)\n"
      "  T.match('as too slow', stalled.st.error, '[Tt]oo slow')\n"
      "  T.eq('with what had arrived', #stalled.body, 10000)\n"
      "end)\n", 1000000);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(FaultTest, PluginsWhoseSetUpThrowsFailTheirLoadOnly) {
  GameFolder game;
  const std::string dir = MOX_FAULT_PLUGIN_DIR;
  const RunResult run = run_game(game,
      "local function try(name)\n"
      "  local ok, err = mox.pcall(mox.load_native, '" + dir + "/' .. name .. '.so')\n"
      "  log(name .. ': ' .. tostring(ok) .. ' ' .. tostring(err))\n"
      "  return ok, err\n"
      "end\n"
      "for _, case in ipairs({{'setup_throws_std', 'set%-up failed in the plugin'},\n"
      "                       {'setup_throws_text', 'set%-up failed as a bare text'},\n"
      "                       {'setup_throws_int', '^unknown exception$'}}) do\n"
      "  local ok, err = try(case[1])\n"
      "  T.eq(case[1] .. ' is a Lua error', ok, false)\n"
      "  T.match(case[1] .. ' says why', err, case[2])\n"
      "  local again = try(case[1])\n"
      "  T.eq(case[1] .. ' is not listed as loaded', again, false)\n"
      "end\n"
      "wait_for(function() return frame >= 3 end, function() end)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Whatever a state set-up raises, a C++ exception of any type or a Lua error, fails the load of
// its plugin only: the plugin is not listed (a later call tries again), and a state made later
// is set up in full without it.
TEST(FaultTest, PluginsWhoseStateSetUpThrowsFailTheirLoadOnly) {
  GameFolder game;
  const std::string dir = MOX_FAULT_PLUGIN_DIR;
  game.write("mods/base/base.lua", "base_ran = true\n");
  game.write_main(kPrelude +
      "for _, case in ipairs({{'init_state_throws', 'state set%-up failed in the plugin'},\n"
      "                       {'init_state_throws_text', 'state set%-up failed as a bare text'},\n"
      "                       {'init_state_throws_int', '^unknown exception$'},\n"
      "                       {'init_state_raises_lua', 'state set%-up raised a Lua error'}}) do\n"
      "  local path = '" + dir + "/' .. case[1] .. '.so'\n"
      "  for attempt = 1, 2 do\n"
      "    local ok, err = mox.pcall(mox.load_native, path)\n"
      "    T.eq(case[1] .. ' is a Lua error ' .. attempt, ok, false)\n"
      "    T.match(case[1] .. ' says why ' .. attempt, err, case[2])\n"
      "  end\n"
      "end\n"
      "local state = Engine.new_state()\n"
      "local ok, ran = Engine.eval(state, 'return base_ran')\n"
      "T.eq('a new state still runs base.lua', ran, 'true')\n"
      "local ok2, wired = Engine.eval(state, 'return throwing_plugin_wired')\n"
      "T.eq('without the failed plugins', wired, 'nil')\n"
      "wait_for(function() return frame >= 3 end, function() end)\n");
  RunOptions options;
  options.frames = 100000;
  const RunResult run = run_host(game, options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const auto logs = messages_of(run.out, "Log");
  for (const char* name : {"init_state_throws", "init_state_throws_text", "init_state_throws_int",
                           "init_state_raises_lua"})
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         "Loading binary extension " + dir + "/" + name + ".so"),
              2)
        << name << "\n" << run.out;
}

// IO.load_plugin from a tweak on the game thread: whatever the plugin's set-up or state set-up
// raises fails only the calling fiber, as "LoadPlugin: <file> : <text>"; the tweak goes on and
// the engine parses its result. From a tweak on an engine loader thread the loads wait for the
// next frame, where each failure is one error line of the same text.
TEST(FaultTest, PluginsThatThrowFailOnlyTheWrenFiberThatLoadsThem) {
  GameFolder game;
  const std::string dir = MOX_FAULT_PLUGIN_DIR;
  game.write("mods/base/wren/base.wren",
             "import \"base/native\" for Logger, IO\n"
             "class BaseTweaker {\n"
             "  static tweak(n, e, t) {\n"
             "    for (name in [\"setup_throws_std\", \"setup_throws_text\", \"setup_throws_int\",\n"
             "                  \"init_state_throws\", \"init_state_throws_text\",\n"
             "                  \"init_state_throws_int\", \"init_state_raises_lua\"]) {\n"
             "      var fiber = Fiber.new { IO.load_plugin(\"" + dir + "/%(name).so\") }\n"
             "      Logger.log(\"%(name): %(fiber.try())\")\n"
             "    }\n"
             "    return \"<tweaked/>\"\n"
             "  }\n"
             "}\n");
  const RunResult run = run_game(game,
      "T.eq('the tweak ran to its end', select(2, Engine.parse_xml('t/t', 'xml', '<a/>')), 'tweaked')\n"
      "T.eq('no plugin reached the state', throwing_plugin_wired, nil)\n"
      "Engine.parse_xml_threads(1, 1, 'u/u', 'xml', '<a/>')\n"
      "wait_for(function() return frame >= 2 end, function() end)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  std::vector<std::string> wren;
  for (const std::string& line : messages_of(run.out, "Log"))
    if (line.rfind("[WREN] ", 0) == 0) wren.push_back(line.substr(7));
  const std::pair<std::string, std::string> cases[] = {
      {"setup_throws_std", "set-up failed in the plugin"},
      {"setup_throws_text", "set-up failed as a bare text"},
      {"setup_throws_int", "unknown exception"},
      {"init_state_throws", "state set-up failed in the plugin"},
      {"init_state_throws_text", "state set-up failed as a bare text"},
      {"init_state_throws_int", "unknown exception"},
      {"init_state_raises_lua", "state set-up raised a Lua error"}};
  std::vector<std::string> want_wren, want_errors;
  for (const auto& [name, text] : cases) {
    const std::string failure = "LoadPlugin: " + dir + "/" + name + ".so : " + text;
    want_wren.push_back(name + ": " + failure);
    want_errors.push_back(failure);
  }
  for (const auto& [name, text] : cases) want_wren.push_back(name + ": null");
  EXPECT_EQ(wren, want_wren) << run.out;
  EXPECT_EQ(messages_of(run.out, "FATAL ERROR"), want_errors) << run.out;
}

// A plugin's update that throws is logged once and not called again; the game runs on.
TEST(FaultTest, APluginWhoseUpdateThrowsIsStoppedAndTheGameRunsOn) {
  GameFolder game;
  const std::string path = std::string(MOX_FAULT_PLUGIN_DIR) + "/update_throws_int.so";
  const RunResult run = run_game(game,
      "T.eq('loads', mox.load_native('" + path + "'), true)\n"
      "wait_for(function() return frame >= 4 end, function()\n"
      "  T.eq('called once', throwing_updates, 1)\n"
      "end)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(messages_of(run.out, "FATAL ERROR"),
            std::vector<std::string>{"Plugin " + path +
                                     ": Obrix_Plugin_Update failed, its updates are stopped: "
                                     "unknown exception"})
      << run.out;
}

// Loader threads tweak while the game thread moves the mod's folder away and back: every import
// either finds its module or fails as a Wren error of the importing code.
TEST(FaultTest, AModFolderThatComesAndGoesWhileModulesLoad) {
  GameFolder game;
  for (int i = 0; i < 64; ++i)
    game.write("mods/mymod/wren/m" + std::to_string(i) + ".wren", "var Value = " + std::to_string(i) + "\n");
  game.write("mods/base/wren/base.wren",
             "import \"base/native\" for Logger, IO\n"
             "class BaseTweaker {\n"
             "  static next { __next = (__next == null ? 0 : __next + 1) % 64 }\n"
             "  static tweak(name, ext, text) {\n"
             "    var module = \"mymod/m%(next)\"\n"
             "    Logger.log(\"importing %(module)\")\n"
             "    var fiber = Fiber.new { IO.dynamic_import(\"__raw_force_load/\" + module) }\n"
             "    fiber.try()\n"
             "    Logger.log(fiber.error == null ? \"found %(module)\" : \"missing %(module): %(fiber.error)\")\n"
             "    return text\n"
             "  }\n"
             "}\n");
  const RunResult run = run_game(game,
      "local moves = 0\n"
      "local calls = Engine.parse_xml_threads(4, 40, 'x', 'xml', '<a/>', function()\n"
      "  if moves % 2 == 0 then file.MoveDirectory('mods/mymod', 'mods/mymod_away')\n"
      "  else file.MoveDirectory('mods/mymod_away', 'mods/mymod') end\n"
      "  moves = moves + 1\n"
      "end)\n"
      "T.eq('every parse came back', calls, 160)\n"
      "T.check('the folder moved meanwhile', moves > 1, moves)\n"
      "wait_for(function() return frame >= 3 end, function() end)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // Repeated parses of one asset are not offered again, so fewer than 160 tweaks ran; each
  // of them got to the end of its import, and nothing else went wrong in Wren.
  size_t imports = 0, found = 0, missing = 0;
  for (const std::string& line : messages_of(run.out, "Log")) {
    imports += line.find("[WREN] importing mymod/") != std::string::npos;
    found += line.find("[WREN] found mymod/") != std::string::npos;
    if (line.find("[WREN] missing mymod/") == std::string::npos) continue;
    ++missing;
    EXPECT_NE(line.find("Could not load module 'mymod/m"), std::string::npos) << line;
    EXPECT_EQ(line.find("[WREN ERR]"), std::string::npos) << line;
  }
  EXPECT_GT(imports, 0u);
  EXPECT_EQ(found + missing, imports) << run.out;
  std::printf("imports %zu: found %zu, missing %zu\n", imports, found, missing);
}

}  // namespace
