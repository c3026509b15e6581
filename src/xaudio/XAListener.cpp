// The functions of mox.xaudio.listener; called with method syntax, argument 1 is the table.
#include "xaudio/XAListener.h"

#include "luautil/luautil.h"
#include "xaudio/XAudio.h"

namespace vldhook::xalistener {

namespace {

int set_vector_property(lua_State* L, ALenum property) {
  const auto values = xaudio::scaled_vector(L);
  openal().alListener3f(property, values[0], values[1], values[2]);
  return 0;
}

int lX_listener_setposition(lua_State* L) { return set_vector_property(L, AL_POSITION); }
int lX_listener_setvelocity(lua_State* L) { return set_vector_property(L, AL_VELOCITY); }

// "At" and "up" vectors are directions, so the world scale does not apply to them.
int lX_listener_setorientation(lua_State* L) {
  ALfloat values[6];
  for (int i = 0; i < 6; ++i) values[i] = static_cast<ALfloat>(lua_tonumber(L, i + 2));
  openal().alListenerfv(AL_ORIENTATION, values);
  return 0;
}

int lX_listener_getgain(lua_State* L) {
  ALfloat gain = 0;
  openal().alGetListenerf(AL_GAIN, &gain);
  lua_pushnumber(L, gain);
  return 1;
}

int lX_listener_setgain(lua_State* L) {
  openal().alListenerf(AL_GAIN, static_cast<ALfloat>(lua_tonumber(L, 2)));
  return 0;
}

const luaL_Reg kListenerFunctions[] = {
    {"setposition", lua_safe<lX_listener_setposition>},
    {"setvelocity", lua_safe<lX_listener_setvelocity>},
    {"setorientation", lua_safe<lX_listener_setorientation>},
    {"getgain", lua_safe<lX_listener_getgain>},
    {"setgain", lua_safe<lX_listener_setgain>},
    {nullptr, nullptr}};

}  // namespace

void push_listener(lua_State* L) {
  lua_newtable(L);
  luaL_register(L, nullptr, kListenerFunctions);
}

}  // namespace vldhook::xalistener
