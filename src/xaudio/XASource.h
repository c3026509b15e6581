// Audio sources: OpenAL sources that play a buffer at a place in the world, and the Lua side
// of them (mox.xaudio.newsource and the methods of source handles).
#pragma once

#include "obrix/lua_api.h"
#include "xaudio/XAudio.h"

namespace vldhook {

class XASource : public XAResource {
 public:
  // Wraps a generated OpenAL source.
  explicit XASource(ALuint name);
  // AL_LOOPING to 1 or 0.
  void SetLooping(bool looping);
  // AL_SOURCE_RELATIVE to 1 or 0.
  void SetRelative(bool relative);

 private:
  void ALClose() override;
};

namespace xasource {

// The most sources one newsource call makes.
constexpr lua_Integer kMaxSourcesPerCall = 32;

// mox.xaudio.newsource([count]): count source handles (1 without an argument).
int lX_new_source(lua_State* L);

// The methods of "XAudio.source" handles.
extern const luaL_Reg kSourceMethods[];

}  // namespace xasource

}  // namespace vldhook
