// End to end: mox.xaudio in the stand-in host against OpenAL Soft itself (null backend, and
// the wave-file backend where the device itself matters), with Ogg files encoded per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "audio_fixture.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::messages_of;
using moxtest::RunOptions;
using moxtest::RunResult;

namespace {

// Helpers of these audio scripts besides the common prelude: OpenAL's own view through the
// probe, and vector formatting.
const char* const kPrelude = R"lua(
function vec(t, key, n)
  local parts = {}
  for i = 1, n or 3 do parts[i] = string.format('%g', t[key .. i]) end
  return table.concat(parts, ' ')
end
function formats()
  local list = {}
  for _, b in ipairs(al_buffers()) do
    list[#list + 1] = string.format('%dch %dbit %d bytes %d Hz', b.channels, b.bits, b.size,
                                    b.frequency)
  end
  table.sort(list)
  return table.concat(list, ', ')
end
)lua";

// The left channel of interleaved stereo samples, from its first to its last sample that is
// not silent (empty when all are).
std::vector<double> audible_left(const std::vector<short>& stereo) {
  std::vector<double> left;
  for (size_t i = 0; i < stereo.size(); i += 2) left.push_back(stereo[i]);
  const auto heard = [](double x) { return x != 0; };
  const auto first = std::find_if(left.begin(), left.end(), heard);
  if (first == left.end()) return {};
  return std::vector<double>(first, std::find_if(left.rbegin(), left.rend(), heard).base());
}

// The amplitude of the sine at `cycles_per_sample` in `sound`, whatever its phase.
double tone_amplitude(const std::vector<double>& sound, double cycles_per_sample) {
  double re = 0, im = 0;
  for (size_t i = 0; i < sound.size(); ++i) {
    const double phase = 2 * M_PI * cycles_per_sample * static_cast<double>(i);
    re += sound[i] * std::cos(phase);
    im += sound[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(sound.size());
}

class AudioTest : public ::testing::Test {
 protected:
  AudioTest() { game.write("mods/base/base.lua", ""); }

  // Copies an encoded fixture under more names, to have several files of known content.
  void copy(const std::string& from, const std::vector<std::string>& to) {
    for (const auto& name : to) game.write(name, game.read(from));
  }

  // One frame, and the host quits when it is over.
  RunResult run(const std::string& lua, std::map<std::string, std::string> env) {
    moxtest::ScriptOptions options;
    options.base = moxtest::BaseLua::Untouched;  // written when the fixture is made
    options.ending = moxtest::Ending::DoneOnly;
    options.run.frames = 1;
    options.run.env = std::move(env);
    return moxtest::run_script(
        game, audiotest::al_probe_bindings() + audiotest::script_prelude() + kPrelude + lua,
        options);
  }

  // Counts whole lines equal to line, not lines that contain it. The cast makes the signed result
  // of std::count comparable with unsigned literals such as 1u.
  static size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  GameFolder game;
};

// The whole text of the warning expected when a call checks OpenAL before setup; it is compared
// exactly, so a change of wording in the library must be repeated here.
const std::string kNotSetUp = "XAudio Warning: mox.xaudio.setup() has not been called!";

// Takes setup through a failure, a successful retry and a repeated call within one run. The log
// then has to show one failure, one load and one close, which proves that the second successful
// setup did not open the device again.
TEST_F(AudioTest, SetupFailsSafelyRetriesAndOpensTheDeviceOnce) {
  audiotest::write_ogg(game, "tone.ogg", 2, 22050, 1);
  // The wave writer cannot create its file while a directory is in the way.
  std::filesystem::create_directories(game.at("out.wav"));
  // Headphones make OpenAL Soft turn head-related filtering on unless the context says no.
  auto env = audiotest::wave_backend(
      game, "stereo-mode = headphones\n[wave]\nfile = " + game.at("out.wav") + "\n");
  // os.remove also deletes an empty directory on POSIX systems, so the script itself clears the
  // way between the failed setup and the retry. Until then al_hrtf() is expected to return no
  // values at all, which select('#') tells apart from returning nil.
  RunResult result = run(R"lua(
T.eq('not set up at start', xa.issetup(), false)
T.eq('failed setup', xa.setup(), false)
T.eq('failure leaves it not set up', xa.issetup(), false)
T.eq('no context after the failure', select('#', al_hrtf()), 0)
os.remove('out.wav')
T.eq('a later setup tries again', xa.setup(), true)
T.eq('set up', xa.issetup(), true)
T.eq('second setup', xa.setup(), true)
local hrtf, status = al_hrtf()
T.eq('context asks for no HRTF', hrtf, 0)
T.eq('HRTF status disabled', status, 0)
-- Left alive for the exit to free.
local b = xa.loadbuffer('tone.ogg')
xa.newsource():setbuffer(b)
xa.newsource(2)
)lua", env);
  // A failed status ends the test here and prints the host's error output, since the checks below
  // would say little about a run that broke off.
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
  auto errors = messages_of(result.out, "FATAL ERROR");
  // Only the first setup call may fail, so a second entry would mean that the retry hit the same
  // obstacle.
  EXPECT_EQ(count(errors, "Exception while loading XAudio API: Cannot open OpenAL Device"), 1u)
      << result.out;
  auto logs = messages_of(result.out, "Log");
  EXPECT_EQ(count(logs, "Loaded OpenAL XAudio API"), 1u) << result.out;
  // The script never closes the API itself, so this line has to come from the exit, with a buffer
  // and three sources still alive.
  EXPECT_EQ(count(logs, "Closing OpenAL XAudio API"), 1u) << result.out;
  // The path was a directory before the run; a regular file there shows that the wave writer
  // really created its output after the retry.
  EXPECT_TRUE(std::filesystem::is_regular_file(game.at("out.wav")));
}

TEST_F(AudioTest, BuffersDecodeToSixteenBitWithSamplesPerChannel) {
  audiotest::write_ogg(game, "stereo.ogg", 2, 22050, 1);
  audiotest::write_ogg(game, "mono.ogg", 1, 11025, 1);
  RunResult result = run(R"lua(
xa.setup()
T.eq('no names, no handles', select('#', xa.loadbuffer()), 0)
local stereo, mono = xa.loadbuffer('stereo.ogg', 'mono.ogg')
T.eq('stereo samples per channel', stereo:getsamplecount(), 22050)
T.eq('stereo rate', stereo:getsamplerate(), 22050)
T.eq('mono samples', mono:getsamplecount(), 11025)
T.eq('mono rate', mono:getsamplerate(), 11025)
-- 22050 * 2 * 2 and 11025 * 2.
T.eq('uploaded formats', formats(), '1ch 16bit 22050 bytes 11025 Hz, '
     .. '2ch 16bit 88200 bytes 22050 Hz')
)lua", audiotest::null_backend());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
  EXPECT_TRUE(messages_of(result.out, "WARNING").empty()) << result.out;
}

// Three or more channels are mixed down to one, so the buffer OpenAL holds has exactly the
// samples getsamplecount reports.
TEST_F(AudioTest, ManyChannelsMixDownToMono) {
  for (int channels : {3, 4, 5, 6, 8})
    audiotest::write_ogg(game, std::to_string(channels) + ".ogg", channels, 22050, 1);
  RunResult result = run(R"lua(
xa.setup()
for _, channels in ipairs({3, 4, 5, 6, 8}) do
  local b = xa.loadbuffer(channels .. '.ogg')
  T.eq(channels .. ' channels: samples per channel', b:getsamplecount(), 22050)
  local al = al_buffers()[#al_buffers()]
  T.eq(channels .. ' channels: OpenAL holds that many frames',
       al.size / (al.channels * al.bits / 8), b:getsamplecount())
end
T.eq('all uploaded as mono', formats(), string.rep('1ch 16bit 44100 bytes 22050 Hz', 5, ', '))
)lua", audiotest::null_backend());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

// What a mixed-down buffer sounds like, recorded by the wave writer at the file's own rate:
// one second long, and every channel's tone (220 Hz times its number) heard at an equal share,
// together making nearly all of the sound. A wrong channel stride, a lost channel or a decoder
// that turns a channel layout into noise all break one of these.
TEST_F(AudioTest, MixedDownBufferPlaysEveryChannelForItsLength) {
  for (int channels : {4, 6}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    std::filesystem::remove(game.at("out.wav"));
    audiotest::write_ogg(game, "tones.ogg", channels, 22050, 1);
    auto env = audiotest::wave_backend(
        game, "sample-type = int16\nchannels = stereo\nfrequency = 22050\ndither = false\n"
              "[wave]\nfile = " + game.at("out.wav") + "\n");
    RunResult result = run(R"lua(
T.eq('setup', xa.setup(), true)
local s = xa.newsource()
s:setbuffer(xa.loadbuffer('tones.ogg'))
s:play()
local deadline = os.time() + 30
while s:getstate() == 'playing' and os.time() < deadline do end
T.eq('played to the end', s:getstate(), 'stopped')
local until_clock = os.clock() + 0.2
while os.clock() < until_clock do end
)lua", env);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LUA_CHECKS(result);
    const std::vector<double> sound = audible_left(audiotest::wave_samples(game.at("out.wav")));
    ASSERT_FALSE(sound.empty()) << "the device recorded silence";
    EXPECT_NEAR(static_cast<double>(sound.size()), 22050.0, 1000.0);
    double energy = 0;
    for (double x : sound) energy += x * x;
    double tones_energy = 0;
    std::vector<double> amplitudes;
    for (int c = 1; c <= channels; ++c) {
      amplitudes.push_back(tone_amplitude(sound, 220.0 * c / 22050));
      tones_energy += amplitudes.back() * amplitudes.back() / 2 * static_cast<double>(sound.size());
    }
    const auto [low, high] = std::minmax_element(amplitudes.begin(), amplitudes.end());
    EXPECT_GT(*low, 0.8 * *high) << "a channel is missing or weaker than the others";
    EXPECT_GT(tones_energy, 0.9 * energy) << "the sound is not the channels' tones";
  }
}

// Separates the two kinds of close: a plain one leaves the buffer cached, a flagged one releases
// it once no other handle is open. The number of OpenAL buffers after each step shows which of the
// two happened.
TEST_F(AudioTest, BuffersAreCachedByExactNameAndReleasedByFlaggedCloses) {
  audiotest::write_ogg(game, "a.ogg", 2, 22050, 1);
  // Removing a.ogg from disk is what makes the cache visible: h3 can then come only from the
  // cache, and the last load must fail once the entry is gone. The source is detached before h3 is
  // closed, because a buffer still held by a source would not be deleted at once and the count
  // would stay at 1.
  RunResult result = run(R"lua(
xa.setup()
local s = xa.newsource()
local h1, h2 = xa.loadbuffer('a.ogg', 'a.ogg')
T.eq('a name twice in one call is one buffer', #al_buffers(), 1)
local dot = xa.loadbuffer('./a.ogg')
T.eq('another spelling is another entry', #al_buffers(), 2)
dot:close(true)
T.eq('a flagged close of the only handle releases', #al_buffers(), 1)
os.remove('a.ogg')  -- from here on only the cache has it
h1:close()
T.eq('second close does nothing', err(h1.close, h1), nil)
T.eq('count through a closed handle', h1:getsamplecount(), 22050)
T.eq('closed handle refused by setbuffer', err(s.setbuffer, s, h1), 'Cannot use closed resource!')
local h3 = xa.loadbuffer('a.ogg')
T.eq('reused after a plain close, nothing decoded', #al_buffers(), 1)
h2:close(true)
T.eq('kept while another handle is open', #al_buffers(), 1)
s:setbuffer(h3)
T.check('the other handle still attaches it', al_sources()[1].buffer ~= 0)
s:setbuffer(nil)
h3:close(true)
T.eq('released by the last flagged close', #al_buffers(), 0)
T.eq('count of a released buffer', h3:getsamplecount(), 22050)
T.eq('released buffer left the cache', err(xa.loadbuffer, 'a.ogg'),
     'mox.xaudio.loadbuffer: FileNotFound a.ogg')
)lua", audiotest::null_backend());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

// OpenAL refuses to delete a buffer that a source holds: a flagged close of such a buffer
// releases it for the mod at once (cache entry, handles), and its OpenAL buffer goes as soon
// as no source holds it any more, by a new buffer, a close of the source or reset.
TEST_F(AudioTest, ReleasedBuffersStillHeldBySourcesGoWhenTheSourcesLetGo) {
  audiotest::write_ogg(game, "a.ogg", 2, 22050, 1);
  // The count goes to 2 when the released name is decoded anew, stays at 2 while s2 holds the old
  // buffer, and falls to 1 when s2 closes. The flagged close of the new buffer leaves it at 1
  // until reset frees its source. The later parts repeat this for detaching with nil and for the
  // exit.
  RunResult result = run(R"lua(
xa.setup()
local s1, s2 = xa.newsource(2)
local b = xa.loadbuffer('a.ogg')
s1:setbuffer(b)
s2:setbuffer(b)
s1:setlooping(true)
s1:play()
T.eq('flagged close of a held buffer', err(b.close, b, true), nil)
T.eq('the handle is closed', err(s1.setbuffer, s1, b), 'Cannot use closed resource!')
T.eq('kept while sources hold it', #al_buffers(), 1)
T.eq('the playing source goes on', s1:getstate(), 'playing')
local again = xa.loadbuffer('a.ogg')
T.eq('left the cache: loading decodes anew', #al_buffers(), 2)
s1:stop()  -- OpenAL changes no buffer of a playing source
s1:setbuffer(again)
T.eq('still held by the second source', #al_buffers(), 2)
s2:close()
T.eq('deleted when the last source lets go', #al_buffers(), 1)
T.check('the new buffer is the one left', al_buffers()[1].id == al_sources()[1].buffer)

again:close(true)
T.eq('the new buffer waits for its source', #al_buffers(), 1)
xa.reset()
T.eq('reset lets go of it too', #al_buffers(), 0)

local kept = xa.loadbuffer('a.ogg')
local s3 = xa.newsource()
s3:setbuffer(kept)
kept:close(true)
s3:setbuffer(nil)
T.eq('detaching lets go', #al_buffers(), 0)
-- One more held at exit, for the exit to free without an OpenAL error.
local last = xa.loadbuffer('a.ogg')
xa.newsource():setbuffer(last)
last:close(true)
)lua", audiotest::null_backend());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
  // The last held buffer is freed after the script has ended, where no Lua check can see an error,
  // so the log is searched instead. Comparing with an empty vector makes a failure print the
  // entries found.
  EXPECT_EQ(messages_of(result.out, "FATAL ERROR"), std::vector<std::string>{}) << result.out;
}

// An upload that OpenAL refuses (here a sample rate that is negative as an int) raises its
// OpenAL error and leaves no buffer behind, so a later load of the file fails the same way
// instead of handing out an empty buffer.
TEST_F(AudioTest, FailedUploadsAreNeverCached) {
  audiotest::write_ogg(game, "a.ogg", 1, 11025, 1);
  // The rate is changed in a copy, so that a.ogg stays good for the call that mixes both files.
  copy("a.ogg", {"bad_rate.ogg"});
  // 0x80000000 is the smallest value that turns negative as a 32-bit int: -2147483648.
  audiotest::set_ogg_sample_rate(game, "bad_rate.ogg", 0x80000000u);
  // Loading the bad file twice is the point: had the first failure left a cache entry, the second
  // call would succeed. In the mixed call a.ogg comes before the bad name and stays cached, so the
  // count is 1 and loading it again adds nothing.
  RunResult result = run(R"lua(
xa.setup()
local refused = '^XAudio Error at src/xaudio/XABuffer%.cpp:%d+ : alErr : 40963$'
T.match('refused upload', err(xa.loadbuffer, 'bad_rate.ogg'), refused)
T.eq('no buffer left behind', #al_buffers(), 0)
T.match('refused again, not served from the cache', err(xa.loadbuffer, 'bad_rate.ogg'), refused)
T.match('within a call, after a good one', err(xa.loadbuffer, 'a.ogg', 'bad_rate.ogg', 'a.ogg'),
        refused)
T.eq('only the good one stays', #al_buffers(), 1)
T.eq('and is cached', xa.loadbuffer('a.ogg'):getsamplecount(), 11025)
T.eq('still one', #al_buffers(), 1)
)lua", audiotest::null_backend());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

TEST_F(AudioTest, LoadbufferLimitsAndFailures) {
  audiotest::write_ogg(game, "a.ogg", 2, 22050, 1);
  // Copies have the same content but different names, and since the cache goes by name each would
  // get a buffer of its own.
  copy("a.ogg", {"b.ogg", "c.ogg"});
  game.write("text.ogg", "not an Ogg Vorbis stream\n");
  // 32 equal names fill one call to its limit and still make a single buffer, so the count starts
  // at 1 for the failures that follow. The abandoned call keeps b.ogg, which it loaded before the
  // missing name, and brings the count to 2; a third buffer would mean that c.ogg or an unused one
  // was left behind. A file that exists but is not Vorbis gives the same FileNotFound message as a
  // missing one.
  RunResult result = run(R"lua(
xa.setup()
local names = {}
for i = 1, 33 do names[i] = 'a.ogg' end
T.match('33 names', err(xa.loadbuffer, unpack(names)),
        '^XAudio Error at src/xaudio/XABuffer%.cpp:%d+ : '
          .. 'Attempted to create more than 32 ALbuffers in a single call!$')
T.eq('33 names load nothing', #al_buffers(), 0)
T.eq('32 names', select('#', xa.loadbuffer(unpack(names, 1, 32))), 32)
T.eq('32 handles on one buffer', #al_buffers(), 1)
T.eq('missing file', err(xa.loadbuffer, 'missing.ogg'),
     'mox.xaudio.loadbuffer: FileNotFound missing.ogg')
T.eq('not Vorbis', err(xa.loadbuffer, 'text.ogg'), 'mox.xaudio.loadbuffer: FileNotFound text.ogg')
T.eq('a number is a name', err(xa.loadbuffer, 7), 'mox.xaudio.loadbuffer: FileNotFound 7')
T.match('a table is refused', err(xa.loadbuffer, 'a.ogg', {}),
        'bad argument #2 .*string expected, got table')
T.match('nil is refused', err(xa.loadbuffer, nil), 'string expected, got nil')
T.eq('failed calls add no buffer', #al_buffers(), 1)
T.eq('abandoned at the missing file', err(xa.loadbuffer, 'b.ogg', 'missing.ogg', 'c.ogg'),
     'mox.xaudio.loadbuffer: FileNotFound missing.ogg')
T.eq('what was loaded stays, the unused buffers are deleted', #al_buffers(), 2)
xa.loadbuffer('b.ogg')
T.eq('the kept buffer is cached', #al_buffers(), 2)
)lua", audiotest::null_backend());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

// Covers the limit for one call and the limit for the whole context, and checks after each refused
// call that no source was made.
TEST_F(AudioTest, NewsourceCountsAndLimits) {
  // Leaving out the argument makes one source, but an explicit nil makes none, so the first calls
  // give 1 + 3 + 0 + 0 = 4. Seven calls of 32 and one of 28 add 252, which reaches the expected
  // limit of 256 exactly; the next call must then fail. A negative count is refused with the same
  // message as one above 32.
  RunResult result = run(R"lua(
xa.setup()
T.eq('no argument', select('#', xa.newsource()), 1)
T.eq('three', select('#', xa.newsource(3)), 3)
T.eq('zero', select('#', xa.newsource(0)), 0)
T.eq('nil', select('#', xa.newsource(nil)), 0)
T.eq('sources made', #al_sources(), 4)
for _, n in ipairs({33, -1}) do
  T.match('count ' .. n, err(xa.newsource, n),
          '^XAudio Error at src/xaudio/XASource%.cpp:%d+ : '
            .. 'Attempted to create more than 32 ALsources in a single call!$')
end
T.eq('refused counts make nothing', #al_sources(), 4)
for i = 1, 7 do xa.newsource(32) end
xa.newsource(28)
T.eq('OpenAL limit reached', #al_sources(), 256)
T.eq('out of sources', err(xa.newsource),
     'mox.xaudio.newsource: OutOfMemory - did you create more than 256 sources?')
T.eq('nothing made by the failed call', #al_sources(), 256)
xa.reset()
T.eq('reset frees every source', #al_sources(), 0)
T.eq('sources again after reset', select('#', xa.newsource(32)), 32)
)lua", audiotest::null_backend());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

// Sets each property through the Lua handle and reads it back from OpenAL through the probe, so
// that a value merely remembered by the wrapper would not pass.
TEST_F(AudioTest, SourceStatesPropertiesAndWorldScale) {
  audiotest::write_ogg(game, "a.ogg", 2, 22050, 1);
  // Positions, velocities and directions reach OpenAL divided by the world scale: at scale 100, a
  // velocity of 250 arrives as 2.5 and a position of -50 as -0.5. Orientation passes unchanged.
  // The gains 0.25 and 0.5 are exact in binary floating point, so they can be compared for
  // equality. The source loops while its states are checked, as the tone lasts only a second and
  // could otherwise end by itself.
  RunResult result = run(R"lua(
xa.setup()
local b = xa.loadbuffer('a.ogg')
local s = xa.newsource()
local function al() return al_sources()[1] end
T.eq('fresh', s:getstate(), 'initial')
s:setbuffer(b)
T.check('buffer attached', al().buffer ~= 0)
s:setlooping(true)  -- keeps it playing through the checks
T.eq('looping on', al().looping, 1)
s:play()
T.eq('play', s:getstate(), 'playing')
s:pause()
T.eq('pause', s:getstate(), 'paused')
s:stop()
T.eq('stop', s:getstate(), 'stopped')
s:setlooping(nil)
T.eq('looping off', al().looping, 0)
s:setrelative(1)
T.eq('relative on', al().relative, 1)
s:setrelative(false)
T.eq('relative off', al().relative, 0)
s:setbuffer(nil)
T.eq('detached by nil', al().buffer, 0)
s:setbuffer(b)
s:setbuffer()
T.eq('detached by nothing', al().buffer, 0)
T.eq('default gain', s:getgain(), 1)
s:setgain(0.25)
T.eq('gain', s:getgain(), 0.25)
T.eq('gain in OpenAL', al().gain, 0.25)
T.eq('default world scale', xa.getworldscale(), 1)
s:setposition(3, -4, 5)
T.eq('unit scale', vec(al(), 'p'), '3 -4 5')
xa.setworldscale(100)
T.eq('world scale', xa.getworldscale(), 100)
s:setposition(100, 0, -50)
T.eq('position scaled', vec(al(), 'p'), '1 0 -0.5')
s:setvelocity(250, -100, 0)
T.eq('velocity scaled', vec(al(), 'v'), '2.5 -1 0')
s:setdirection(0, 0, -100)
T.eq('direction scaled', vec(al(), 'd'), '0 0 -1')
xa.listener:setposition(100, 200, 300)
T.eq('listener position scaled', vec(al_listener(), 'p'), '1 2 3')
xa.listener:setvelocity(-100, 0, 50)
T.eq('listener velocity scaled', vec(al_listener(), 'v'), '-1 0 0.5')
xa.listener:setorientation(0, 0, -1, 0, 1, 0)
T.eq('orientation unscaled', vec(al_listener(), 'o', 6), '0 0 -1 0 1 0')
xa.listener:setgain(0.5)
T.eq('listener gain', xa.listener:getgain(), 0.5)
xa.setworldscale(2)
s:setposition(2, 4, 6)
T.eq('scale 2', vec(al(), 'p'), '1 2 3')
)lua", audiotest::null_backend());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

// Uses handles that were closed, that outlived a reset or that are of the wrong type, and expects
// a Lua error or no effect, never a change to another source.
TEST_F(AudioTest, ClosedStaleAndForeignHandlesFailSafely) {
  audiotest::write_ogg(game, "a.ogg", 2, 22050, 1);
  // On a closed source, setlooping and setrelative are the exceptions: their error comes from
  // OpenAL and not from the closed-handle check, though after a reset they give the closed message
  // like the others. After the reset, setposition gets just one boolean and must still report the
  // closed handle, so that check has to come before the arguments are read. Methods are taken from
  // a live handle and called with a foreign first argument to test the type check.
  RunResult result = run(R"lua(
xa.setup()
local closed_message = 'Cannot use closed resource!'
local b = xa.loadbuffer('a.ogg')
local s = xa.newsource()
s:close()
T.eq('second close does nothing', err(s.close, s), nil)
T.eq('closing deletes the source', #al_sources(), 0)
for _, m in ipairs({'play', 'pause', 'stop', 'getstate', 'setposition', 'setvelocity',
                    'setdirection', 'getgain', 'setgain'}) do
  T.eq(m .. ' on a closed source', err(s[m], s, 1, 2, 3), closed_message)
end
T.eq('setbuffer on a closed source', err(s.setbuffer, s, b), closed_message)
for _, m in ipairs({'setlooping', 'setrelative'}) do
  T.match(m .. ' on a closed source reaches OpenAL', err(s[m], s, true),
          '^XAudio Error at src/xaudio/XASource%.cpp:%d+ : alErr : 40961$')
end
-- OpenAL gives the freed name to the next source; the old handle must not reach that one.
local n = xa.newsource()
mox.pcall(s.setlooping, s, true)
T.eq('a new source is out of reach of the closed handle', al_sources()[1].looping, 0)

local a, c = xa.newsource(2)
a:setbuffer(b)
a:play()
xa.reset()
T.eq('reset frees every source', #al_sources(), 0)
T.eq('reset keeps the buffer', #al_buffers(), 1)
for _, m in ipairs({'play', 'getstate', 'setlooping', 'setrelative', 'setposition'}) do
  T.eq(m .. ' after reset', err(a[m], a, true), closed_message)
end
T.eq('old handle from before reset', err(n.getgain, n), closed_message)
T.eq('close after reset', err(c.close, c), nil)
T.eq('buffer handle after reset', b:getsamplecount(), 22050)

local fresh = xa.newsource()
fresh:setbuffer(b)
T.match('buffer as source', err(fresh.play, b), 'XAudio%.source expected')
T.match('table as source', err(fresh.getstate, {}), 'XAudio%.source expected')
T.match('nothing as source', err(fresh.close), 'XAudio%.source expected')
T.match('source as buffer', err(fresh.setbuffer, fresh, fresh), 'XAudio%.buffer expected')
T.match('number as buffer', err(fresh.setbuffer, fresh, 5), 'XAudio%.buffer expected')
T.match('source to a buffer method', err(b.getsamplecount, fresh), 'XAudio%.buffer expected')
T.match('string to buffer close', err(b.close, 'a.ogg'), 'XAudio%.buffer expected')
)lua", audiotest::null_backend());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

TEST_F(AudioTest, BeforeSetupListenerIsSilentAndChecksWarn) {
  audiotest::write_ogg(game, "a.ogg", 2, 22050, 1);
  // The listener calls and the world scale come first and must work without a context. The two
  // calls that do need one are made after the marker line is logged, so the C++ side can tell
  // which part a warning belongs to.
  RunResult result = run(R"lua(
xa.listener:setposition(1, 2, 3)
xa.listener:setvelocity(1, 2, 3)
xa.listener:setorientation(0, 0, -1, 0, 1, 0)
xa.listener:setgain(0.5)
T.eq('listener gain without a context', type(xa.listener:getgain()), 'number')
xa.setworldscale(3)
T.eq('world scale before setup', xa.getworldscale(), 3)
T.eq('reset before setup', err(xa.reset), nil)
log('listener done')
T.match('newsource before setup', err(xa.newsource),
        '^XAudio Error at src/xaudio/XASource%.cpp:%d+ : alErr : 40964$')
T.match('loadbuffer before setup', err(xa.loadbuffer, 'a.ogg'),
        '^XAudio Error at src/xaudio/XABuffer%.cpp:%d+ : alErr : 40964$')
T.eq('still not set up', xa.issetup(), false)
)lua", audiotest::null_backend());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
  // One warning for each of the two checks, none from the listener.
  std::vector<std::string> warnings;
  // log_lines is walked in order, so a warning met while this is still false was caused by the
  // listener, the world scale or reset.
  bool listener_done = false;
  for (const auto& line : moxtest::log_lines(result.out)) {
    if (line.type == "Lua" && line.message == "listener done") listener_done = true;
    if (line.type == "WARNING") {
      EXPECT_TRUE(listener_done) << "warning before the checks: " << line.message;
      warnings.push_back(line.message);
    }
  }
  EXPECT_EQ(warnings, std::vector<std::string>(2, kNotSetUp)) << result.out;
  auto logs = messages_of(result.out, "Log");
  // Closing is logged only after a successful setup, so its absence shows that the failed calls
  // did not set up the API behind the script's back.
  EXPECT_EQ(count(logs, "Closing OpenAL XAudio API"), 0u) << "never set up, nothing to close";
}

// A playing source must reach the device: the wave writer records what OpenAL mixed. Without
// play the same run records silence, so the check can tell the two apart.
TEST_F(AudioTest, PlayingSourceIsHeardOnTheDevice) {
  for (bool play : {true, false}) {
    SCOPED_TRACE(play ? "played" : "not played");
    // The second pass must not find the recording of the first, whose loud samples would be taken
    // for its own.
    std::filesystem::remove(game.at("out.wav"));
    audiotest::write_ogg(game, "tone.ogg", 2, 22050, 1);
    // Plain 16-bit output without dither, so silence is recorded as zeros.
    auto env = audiotest::wave_backend(
        game, "sample-type = int16\nchannels = stereo\ndither = false\n[wave]\nfile = " +
                  game.at("out.wav") + "\n");
    // The choice is passed as a Lua local in front of the body. The first loop waits for the
    // one-second tone to end, with a limit of 30 seconds so a stuck source fails the state check
    // instead of hanging; without play the state is 'initial' and the loop ends at once. The
    // second loop spins for 0.2 seconds of processor time, which is what os.clock measures.
    RunResult result = run(std::string("local play = ") + (play ? "true" : "false") + R"lua(
T.eq('setup', xa.setup(), true)
local s = xa.newsource()
s:setbuffer(xa.loadbuffer('tone.ogg'))
if play then s:play() end
local deadline = os.time() + 30
while s:getstate() == 'playing' and os.time() < deadline do end
T.eq('state at the end', s:getstate(), play and 'stopped' or 'initial')
local until_clock = os.clock() + 0.2  -- some more mixing, so silence is recorded too
while os.clock() < until_clock do end
)lua", env);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LUA_CHECKS(result);
    const std::vector<short> samples = audiotest::wave_samples(game.at("out.wav"));
    // Without this an empty recording would leave loudest at 0 and the silent pass would succeed
    // without having recorded anything.
    ASSERT_FALSE(samples.empty()) << "the device recorded nothing";
    int loudest = 0;
    // The sample is widened to int first, so that -32768 has a positive counterpart.
    for (short sample : samples) loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
    if (play) {
      // The tone was generated with a peak of 16000, so 2000 leaves wide room for losses in
      // encoding and mixing and is still far from silence.
      EXPECT_GT(loudest, 2000);
    } else {
      // Exactly zero can be demanded only because dither is turned off in the configuration above.
      EXPECT_EQ(loudest, 0);
    }
  }
}

}  // namespace
