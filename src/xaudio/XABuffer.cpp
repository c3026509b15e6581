// Loading Ogg Vorbis files into cached OpenAL buffers, and the methods of buffer handles.
#include "xaudio/XABuffer.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <set>
#include <utility>
#include <vector>

#include "luautil/luautil.h"
#include "util/files.h"

namespace vldhook {

XABuffer::XABuffer(ALuint name, std::string file, std::int32_t samples, std::int32_t rate)
    : XAResource(name), samples_(samples), rate_(rate), file_(std::move(file)) {}

void XABuffer::ALClose() {
  auto entry = xaudio::openBuffers.find(file_);
  if (entry != xaudio::openBuffers.end() && entry->second == this) xaudio::openBuffers.erase(entry);
  xaudio::delete_buffer(Handle());
}

namespace xabuffer {

namespace {

struct FreeSamples {
  void operator()(short* samples) const { std::free(samples); }
};

// One whole file as interleaved 16-bit samples.
struct Decoded {
  int samples = 0;  // per channel; -1 unreadable, -2 out of memory
  int channels = 0;
  int rate = 0;
  std::unique_ptr<short, FreeSamples> data;
};

Decoded decode(const std::string& file) {
  Decoded result;
  short* data = nullptr;
  // Read through the regular-file reader: the decoder's own open would wait forever on a
  // named pipe, and its read never end on a device.
  std::string bytes;
  try {
    bytes = vldhook::Util::GetRegularFileContents(file);
  } catch (const std::bad_alloc&) {
    result.samples = -2;
    return result;
  } catch (const std::runtime_error&) {
    result.samples = -1;
    return result;
  }
  if (bytes.size() > INT_MAX) {
    result.samples = -2;
    return result;
  }
  result.samples =
      stb_vorbis_decode_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), &result.channels, &result.rate, &data);
  result.data.reset(data);
  return result;
}

// Folds the channels of each interleaved frame into their mean, in place: OpenAL places only
// mono buffers in the world and has no plain format for three or more channels, and a mean
// cannot clip. The first `frames` samples then hold the mono sound.
void mix_down_to_mono(short* samples, int frames, int channels) {
  for (long long frame = 0; frame < frames; ++frame) {
    const short* in = samples + frame * channels;
    int sum = 0;
    for (int c = 0; c < channels; ++c) sum += in[c];
    samples[frame] = static_cast<short>(sum / channels);
  }
}

// The OpenAL buffers generated for one call, handed out in order; those not handed out when
// the call ends (a decode error aborts it) are deleted again rather than lost.
class FreshBuffers {
 public:
  explicit FreshBuffers(size_t count) : names_(count) {
    if (count > 0) openal().alGenBuffers(static_cast<ALsizei>(count), names_.data());
  }
  ~FreshBuffers() {
    if (next_ < names_.size())
      openal().alDeleteBuffers(static_cast<ALsizei>(names_.size() - next_), names_.data() + next_);
  }
  FreshBuffers(const FreshBuffers&) = delete;
  FreshBuffers& operator=(const FreshBuffers&) = delete;
  ALuint take() { return names_[next_++]; }

 private:
  std::vector<ALuint> names_;
  size_t next_ = 0;
};

// The arguments as paths; other values than strings and numbers, or a zero byte inside one,
// are a Lua error.
std::vector<std::string> read_names(lua_State* L, int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.emplace_back(vldhook::check_path_arg(L, i));
  return names;
}

size_t count_uncached(const std::vector<std::string>& names) {
  std::set<std::string> uncached;
  for (const auto& name : names)
    if (xaudio::openBuffers.count(name) == 0) uncached.insert(name);
  return uncached.size();
}

// Decodes `file` into the next fresh OpenAL buffer and caches it; the handle on it is left on
// the stack.
void load_new(lua_State* L, const std::string& file, FreshBuffers& fresh) {
  Decoded decoded = decode(file);
  if (decoded.samples == -2) luaL_error(L, "mox.xaudio.loadbuffer: OutOfMemory");
  if (decoded.samples < 0) luaL_error(L, "mox.xaudio.loadbuffer: FileNotFound %s", file.c_str());
  if (decoded.channels > 2) {
    mix_down_to_mono(decoded.data.get(), decoded.samples, decoded.channels);
    decoded.channels = 1;
  }
  // OpenAL takes the size as an int; a larger file would wrap around.
  const long long bytes = 2LL * decoded.samples * decoded.channels;
  if (bytes > INT_MAX) luaL_error(L, "mox.xaudio.loadbuffer: OutOfMemory");
  const ALenum format = decoded.channels == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16;
  const ALuint name = fresh.take();
  openal().alBufferData(name, format, decoded.data.get(), static_cast<ALsizei>(bytes),
                        decoded.rate);
  decoded.data.reset();
  // A refused upload leaves an empty buffer, which must never be served from the cache.
  if (const ALenum error = openal().alGetError(); error != AL_NO_ERROR) {
    openal().alDeleteBuffers(1, &name);
    xaudio::raise_al_error(L, __FILE__, __LINE__, error);
  }
  XABuffer& buffer =
      xaudio::adopt(std::make_unique<XABuffer>(name, file, decoded.samples, decoded.rate));
  xaudio::openBuffers[file] = &buffer;
  xaudio::push_handle(L, buffer, xaudio::kBufferMetatable);
  XA_AL_CHECK(L);
}

// The buffer of the handle at `index`, closed or not; only handles on buffers carry this
// metatable.
XABuffer& buffer_at(lua_State* L, int index) {
  return static_cast<XABuffer&>(
      xaudio::check_handle(L, index, xaudio::kBufferMetatable).Resource(L));
}

int XABuffer_Close(lua_State* L) {
  xaudio::check_handle(L, 1, xaudio::kBufferMetatable).Close(lua_toboolean(L, 2) != 0);
  XA_AL_CHECK(L);
  return 0;
}

int XABuffer_GetSampleCount(lua_State* L) {
  XABuffer& buffer = buffer_at(L, 1);
  XA_AL_CHECK(L);
  lua_pushinteger(L, buffer.SampleCount());
  XA_AL_CHECK(L);
  return 1;
}

int XABuffer_GetSampleRate(lua_State* L) {
  XABuffer& buffer = buffer_at(L, 1);
  XA_AL_CHECK(L);
  lua_pushinteger(L, buffer.SampleRate());
  XA_AL_CHECK(L);
  return 1;
}

}  // namespace

int lX_loadbuffer(lua_State* L) {
  XA_AL_CHECK(L);
  const int count = lua_gettop(L);
  if (count > kMaxBuffersPerCall)
    xaudio::raise_error(L, __FILE__, __LINE__,
                        "Attempted to create more than 32 ALbuffers in a single call!");
  const std::vector<std::string> names = read_names(L, count);
  lua_settop(L, 0);
  luaL_checkstack(L, count + 1, "mox.xaudio.loadbuffer");
  FreshBuffers fresh(count_uncached(names));
  XA_AL_CHECK(L);
  for (const auto& name : names) {
    auto cached = xaudio::openBuffers.find(name);
    if (cached != xaudio::openBuffers.end())
      xaudio::push_handle(L, *cached->second, xaudio::kBufferMetatable);
    else
      load_new(L, name, fresh);
  }
  return count;
}

const luaL_Reg kBufferMethods[] = {
    {"close", lua_safe<XABuffer_Close>},
    {"getsamplecount", lua_safe<XABuffer_GetSampleCount>},
    {"getsamplerate", lua_safe<XABuffer_GetSampleRate>},
    {nullptr, nullptr}};

}  // namespace xabuffer

}  // namespace vldhook
