// End to end: OpenAL and libcrypto are mapped into the game at their first use, not with the
// loader; a game whose copy of either cannot be loaded goes on with errors that say why; and the
// exit stays orderly when the loader itself has loaded them (no OpenAL probe here, which would
// load OpenAL first).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "audio_fixture.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::messages_of;
using moxtest::RunOptions;
using moxtest::RunResult;

namespace {

// `mapped(name)`: whether a file whose path holds `name` is mapped into the game.
const char* const kPrelude = R"lua(
function mapped(name)
  local maps = io.open('/proc/self/maps')
  local text = maps:read('*a')
  maps:close()
  return text:find(name, 1, true) ~= nil
end
)lua";

// Frames enough for any background result to arrive; the callback that gets it quits.
constexpr int kUntilQuit = 1000000;

class LazyLibrariesTest : public ::testing::Test {
 protected:
  LazyLibrariesTest() { game.write("mods/base/base.lua", ""); }

  RunResult run(const std::string& lua, int frames,
                std::map<std::string, std::string> env = audiotest::null_backend()) {
    moxtest::ScriptOptions options;
    options.base = moxtest::BaseLua::Untouched;  // written when the fixture is made
    options.ending = moxtest::Ending::None;     // the callback that gets the result quits
    options.run.frames = frames;
    options.run.env = std::move(env);
    return moxtest::run_script(game, audiotest::script_prelude() + kPrelude + lua, options);
  }

  GameFolder game;
};

TEST_F(LazyLibrariesTest, MappedOnlyByTheFirstCallThatNeedsThem) {
  RunResult result = run(R"lua(
for _, name in ipairs({'libopenal', 'libcrypto', 'libcurl'}) do
  T.eq(name .. ' not mapped at start', mapped(name), false)
end
xa.issetup()
xa.setworldscale(2)
xa.getworldscale()
xa.reset()
T.eq('no OpenAL for what never reaches it', mapped('libopenal'), false)
T.eq('set up', xa.setup(), true)
T.eq('OpenAL after setup', mapped('libopenal'), true)
T.eq('no libcrypto before a hash', mapped('libcrypto'), false)
T.eq('digest length', #file.FileHash('mods/base/base.lua'), 64)
T.eq('libcrypto after a hash', mapped('libcrypto'), true)
T.done()
)lua", 1);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

// Files that are no libraries, found first through the library path, stand for a broken or
// foreign install of each.
TEST_F(LazyLibrariesTest, LibrariesThatCannotBeLoadedAreErrorsAndTheGameGoesOn) {
  game.write("badlibs/libopenal.so.1", "not a library");
  game.write("badlibs/libcrypto.so.3", "not a library");
  auto env = audiotest::null_backend();
  env["LD_LIBRARY_PATH"] = game.at("badlibs");
  RunResult result = run(R"lua(
local no_openal = '^cannot load OpenAL: .*libopenal%.so%.1'
local no_crypto = 'cannot load libcrypto: .*libcrypto%.so%.3'
T.eq('setup fails', xa.setup(), false)
T.eq('setup fails again', xa.setup(), false)
T.eq('not set up', xa.issetup(), false)
T.match('loadbuffer', err(xa.loadbuffer, 'a.ogg'), no_openal)
T.match('newsource', err(xa.newsource), no_openal)
T.match('listener', err(xa.listener.getgain, xa.listener), no_openal)
T.match('hash at once', err(file.FileHash, 'mods/base/base.lua'), no_crypto)
T.eq('hash later', file.DirectoryHash('mods/', function(digest, path, reason)
  T.eq('no digest', digest, nil)
  T.eq('path', path, 'mods/')
  T.match('reason', reason, no_crypto)
  T.finish()
end), true)
)lua", kUntilQuit, env);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
  const auto errors = messages_of(result.out, "FATAL ERROR");
  ASSERT_EQ(errors.size(), 2u) << result.out;
  for (const auto& error : errors)
    EXPECT_EQ(error.rfind("Exception while loading XAudio API: cannot load OpenAL: ", 0), 0u)
        << error;
}

// At exit the audio API closes its sources, buffers and device with OpenAL, while a hashing
// thread is still at work: both libraries must still be whole by then, and the game must end
// without a fault (under the sanitizer build, without a use after free).
TEST_F(LazyLibrariesTest, ExitWithAudioOpenAndAHashInFlight) {
  audiotest::write_ogg(game, "a.ogg", 2, 22050, 1);
  audiotest::write_ogg(game, "b.ogg", 1, 22050, 1);
  game.write("mods/big/file", std::string(64 << 20, 'x'));
  RunResult result = run(R"lua(
-- Before setup the check fails for want of a context, but OpenAL is loaded from here on.
T.check('loadbuffer before setup fails', err(xa.loadbuffer, 'a.ogg') ~= nil)
T.eq('set up', xa.setup(), true)
local a, b = xa.loadbuffer('a.ogg', 'b.ogg')
local playing, holding = xa.newsource(2)
playing:setbuffer(a)
playing:setlooping(true)
playing:play()
holding:setbuffer(b)
-- Released while a source holds it: deleted only when the source lets go, at exit.
b:close(true)
xa.listener:setgain(0.5)
file.DirectoryHash('mods/big/', function() print('HASHED AT EXIT') end)
T.finish()
)lua", 5);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.signal, 0);
  EXPECT_LUA_CHECKS(result);
  EXPECT_EQ(result.out.find("HASHED AT EXIT"), std::string::npos) << result.out;
  const auto logs = messages_of(result.out, "Log");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Closing OpenAL XAudio API"), logs.end())
      << result.out;
  EXPECT_EQ(result.err.find("AddressSanitizer"), std::string::npos) << result.err;
}

}  // namespace
