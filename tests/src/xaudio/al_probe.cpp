// A native library that audio end-to-end tests load into Lua (Engine.native): it asks the
// process's OpenAL directly what the loader has made, so the tests see OpenAL's own view.
// It never reads the OpenAL error state, which stays the loader's to check.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <string>

#include "obrix/lua_api.h"

namespace {

// OpenAL Soft hands out names densely from 1; this is far more than any test makes.
constexpr ALuint kHighestName = 2048;

void set_number(lua_State* L, const char* key, double value) {
  lua_pushnumber(L, value);
  lua_setfield(L, -2, key);
}

// Sets key1..key3 of the table on top to the three values.
void set_vector(lua_State* L, const char* key, const ALfloat* values, int count) {
  static const char* const suffixes[] = {"1", "2", "3", "4", "5", "6"};
  for (int i = 0; i < count; ++i) {
    lua_pushnumber(L, values[i]);
    lua_setfield(L, -2, (std::string(key) + suffixes[i]).c_str());
  }
}

void push_buffer(lua_State* L, ALuint name) {
  lua_newtable(L);
  set_number(L, "id", name);
  const struct {
    const char* key;
    ALenum property;
  } properties[] = {{"size", AL_SIZE}, {"channels", AL_CHANNELS}, {"bits", AL_BITS},
                    {"frequency", AL_FREQUENCY}};
  for (const auto& p : properties) {
    ALint value = -1;
    alGetBufferi(name, p.property, &value);
    set_number(L, p.key, value);
  }
}

void push_source(lua_State* L, ALuint name) {
  lua_newtable(L);
  set_number(L, "id", name);
  const struct {
    const char* key;
    ALenum property;
  } integers[] = {{"buffer", AL_BUFFER}, {"looping", AL_LOOPING},
                  {"relative", AL_SOURCE_RELATIVE}, {"state", AL_SOURCE_STATE}};
  for (const auto& p : integers) {
    ALint value = -1;
    alGetSourcei(name, p.property, &value);
    set_number(L, p.key, value);
  }
  const struct {
    const char* key;
    ALenum property;
  } vectors[] = {{"p", AL_POSITION}, {"v", AL_VELOCITY}, {"d", AL_DIRECTION}};
  for (const auto& p : vectors) {
    ALfloat value[3] = {-7, -7, -7};
    alGetSourcefv(name, p.property, value);
    set_vector(L, p.key, value, 3);
  }
  ALfloat gain = -1;
  alGetSourcef(name, AL_GAIN, &gain);
  set_number(L, "gain", gain);
}

}  // namespace

extern "C" {

// al_buffers(): an array of every OpenAL buffer that exists, each {id, size, channels, bits,
// frequency}, in name order.
__attribute__((visibility("default"))) int al_buffers(lua_State* L) {
  lua_newtable(L);
  int index = 0;
  for (ALuint name = 1; name <= kHighestName; ++name) {
    if (!alIsBuffer(name)) continue;
    push_buffer(L, name);
    lua_rawseti(L, -2, ++index);
  }
  return 1;
}

// al_sources(): an array of every OpenAL source, each {id, buffer, looping, relative, state,
// gain, p1..p3 (position), v1..v3 (velocity), d1..d3 (direction)}.
__attribute__((visibility("default"))) int al_sources(lua_State* L) {
  lua_newtable(L);
  int index = 0;
  for (ALuint name = 1; name <= kHighestName; ++name) {
    if (!alIsSource(name)) continue;
    push_source(L, name);
    lua_rawseti(L, -2, ++index);
  }
  return 1;
}

// al_listener(): {p1..p3, v1..v3, o1..o6 (at, up), gain} of the listener.
__attribute__((visibility("default"))) int al_listener(lua_State* L) {
  lua_newtable(L);
  ALfloat position[3] = {}, velocity[3] = {}, orientation[6] = {}, gain = -1;
  alGetListenerfv(AL_POSITION, position);
  alGetListenerfv(AL_VELOCITY, velocity);
  alGetListenerfv(AL_ORIENTATION, orientation);
  alGetListenerf(AL_GAIN, &gain);
  set_vector(L, "p", position, 3);
  set_vector(L, "v", velocity, 3);
  set_vector(L, "o", orientation, 6);
  set_number(L, "gain", gain);
  return 1;
}

// al_hrtf(): the current device's ALC_HRTF_SOFT and ALC_HRTF_STATUS_SOFT, or nothing when no
// context is current.
__attribute__((visibility("default"))) int al_hrtf(lua_State* L) {
  ALCcontext* context = alcGetCurrentContext();
  if (!context) return 0;
  ALCdevice* device = alcGetContextsDevice(context);
  ALCint enabled = -1, status = -1;
  alcGetIntegerv(device, ALC_HRTF_SOFT, 1, &enabled);
  alcGetIntegerv(device, ALC_HRTF_STATUS_SOFT, 1, &status);
  lua_pushinteger(L, enabled);
  lua_pushinteger(L, status);
  return 2;
}

}  // extern "C"
