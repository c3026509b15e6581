// Audio buffers: Ogg Vorbis files decoded to 16-bit PCM in OpenAL buffers, cached by file name,
// and the Lua side of them (mox.xaudio.loadbuffer and the methods of buffer handles).
#pragma once

#include <cstdint>
#include <string>

#include "obrix/lua_api.h"
#include "xaudio/XAudio.h"

namespace vldhook {

class XABuffer : public XAResource {
 public:
  // A loaded OpenAL buffer of `file`, not yet in the cache.
  XABuffer(ALuint name, std::string file, std::int32_t samples, std::int32_t rate);
  // Samples per channel.
  std::int32_t SampleCount() const { return samples_; }
  // In Hz.
  std::int32_t SampleRate() const { return rate_; }

 private:
  void ALClose() override;

  std::int32_t samples_;
  std::int32_t rate_;
  std::string file_;
};

namespace xabuffer {

// The most names one loadbuffer call takes.
constexpr int kMaxBuffersPerCall = 32;

// mox.xaudio.loadbuffer(name, ...): one buffer handle per file name, in argument order.
int lX_loadbuffer(lua_State* L);

// close, getsamplecount, getsamplerate: the methods of "XAudio.buffer" handles.
extern const luaL_Reg kBufferMethods[];

}  // namespace xabuffer

}  // namespace vldhook
