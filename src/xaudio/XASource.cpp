// Creating OpenAL sources for mods, and the methods of source handles.
#include "xaudio/XASource.h"

#include <memory>
#include <type_traits>
#include <vector>

#include "luautil/luautil.h"

namespace vldhook {

// Only records the name. lX_new_source then hands the object to liveResources, which owns it, and
// lists it in openSources so that reset can find it.
XASource::XASource(ALuint name) : XAResource(name) {}

// Makes no AL check itself; the Lua method checks before and after. Once the source is closed
// Handle() is 0, so OpenAL gets an invalid name rather than another source's.
void XASource::SetLooping(bool looping) {
  openal().alSourcei(Handle(), AL_LOOPING, looping ? 1 : 0);
}

void XASource::SetRelative(bool relative) {
  openal().alSourcei(Handle(), AL_SOURCE_RELATIVE, relative ? 1 : 0);
}

// Runs once, from XAResource::Close(), which zeroes the name only afterwards, so Handle() is still
// valid here. The object leaves openSources first because held_by_a_source queries every source in
// that set, and this name is about to disappear.
void XASource::ALClose() {
  xaudio::openSources.erase(this);
  ALuint name = Handle();
  openal().alDeleteSources(1, &name);
  // Deleting the source detached its buffer, so a buffer that was released while this source held
  // it can go now.
  xaudio::delete_released_buffers();
}

namespace xasource {

namespace {

const char* state_name(ALint state) {
  switch (state) {
    case AL_INITIAL: return "initial";
    case AL_PLAYING: return "playing";
    case AL_PAUSED: return "paused";
    case AL_STOPPED: return "stopped";
  }
  return "other";
}

XALuaHandle& source_handle(lua_State* L) {
  return xaudio::check_handle(L, 1, xaudio::kSourceMetatable);
}

// The OpenAL name of the source handle in argument 1, which must be open.
ALuint source_name(lua_State* L) { return source_handle(L).Handle(L); }

// The source of argument 1 even when its handle is closed, as long as it is not freed; only
// handles on sources carry this metatable.
XASource& source_object(lua_State* L) {
  return static_cast<XASource&>(source_handle(L).Resource(L));
}

// Generates `count` sources; OpenAL's limit of simultaneous sources gets its own message.
std::vector<ALuint> generate_sources(lua_State* L, lua_Integer count) {
  std::vector<ALuint> names(static_cast<size_t>(count));
  openal().alGenSources(static_cast<ALsizei>(count), names.data());
  // The error is read here instead of through XA_AL_CHECK, since reading clears it and the
  // out-of-memory case needs its own message.
  xaudio::warn_if_not_setup();
  const ALenum error = openal().alGetError();
  if (error == AL_OUT_OF_MEMORY)
    luaL_error(L, "mox.xaudio.newsource: OutOfMemory - did you create more than 256 sources?");
  if (error != AL_NO_ERROR) xaudio::raise_al_error(L, __FILE__, __LINE__, error);
  return names;
}

int XASource_Close(lua_State* L) {
  // Always releases: newsource makes one handle per source, so the count drops from 1 to 0 and the
  // OpenAL source is deleted. Closing again does nothing.
  source_handle(L).Close(true);
  XA_AL_CHECK(L);
  return 0;
}

int XASource_SetBuffer(lua_State* L) {
  XALuaHandle& source = source_handle(L);
  XA_AL_CHECK(L);
  // Nil or no argument gives 0, which detaches the current buffer. A closed buffer handle raises
  // here, before the source is changed.
  const ALuint buffer = lua_isnoneornil(L, 2)
                            ? 0
                            : xaudio::check_handle(L, 2, xaudio::kBufferMetatable).Handle(L);
  openal().alSourcei(source.Handle(L), AL_BUFFER, static_cast<ALint>(buffer));
  XA_AL_CHECK(L);
  // Must follow the switch, because the sweep asks OpenAL which buffer each source holds; the one
  // just replaced may have been waiting for this.
  xaudio::delete_released_buffers();
  return 0;
}

int XASource_Play(lua_State* L) {
  openal().alSourcePlay(source_name(L));
  XA_AL_CHECK(L);
  return 0;
}

int XASource_Pause(lua_State* L) {
  openal().alSourcePause(source_name(L));
  XA_AL_CHECK(L);
  return 0;
}

int XASource_Stop(lua_State* L) {
  openal().alSourceStop(source_name(L));
  XA_AL_CHECK(L);
  return 0;
}

int XASource_GetState(lua_State* L) {
  ALint state = 0;
  openal().alGetSourcei(source_name(L), AL_SOURCE_STATE, &state);
  XA_AL_CHECK(L);
  lua_pushstring(L, state_name(state));
  return 1;
}

// Scales at the time of the call: with a world scale of 2, (10, 4, -6) is sent as (5, 2, -3), and
// a later setworldscale does not move the source. Missing coordinates count as 0.
int set_vector_property(lua_State* L, ALenum property) {
  const ALuint name = source_name(L);
  const auto values = xaudio::scaled_vector(L);
  openal().alSource3f(name, property, values[0], values[1], values[2]);
  XA_AL_CHECK(L);
  return 0;
}

int XASource_SetPosition(lua_State* L) { return set_vector_property(L, AL_POSITION); }
int XASource_SetVelocity(lua_State* L) { return set_vector_property(L, AL_VELOCITY); }
int XASource_SetDirection(lua_State* L) { return set_vector_property(L, AL_DIRECTION); }

int XASource_GetGain(lua_State* L) {
  ALfloat gain = 0;
  openal().alGetSourcef(source_name(L), AL_GAIN, &gain);
  lua_pushnumber(L, gain);
  XA_AL_CHECK(L);
  return 1;
}

int XASource_SetGain(lua_State* L) {
  // A missing or non-numeric gain reads as 0 and mutes the source.
  openal().alSourcef(source_name(L), AL_GAIN, static_cast<ALfloat>(lua_tonumber(L, 2)));
  XA_AL_CHECK(L);
  return 0;
}

// Goes through source_object, so a closed handle is not refused as such: the call reaches OpenAL
// with name 0 and the second check raises the resulting error. After reset() the object is gone
// and the lookup raises instead.
int XASource_SetLooping(lua_State* L) {
  XASource& source = source_object(L);
  XA_AL_CHECK(L);
  source.SetLooping(lua_toboolean(L, 2) != 0);
  XA_AL_CHECK(L);
  return 0;
}

int XASource_SetRelative(lua_State* L) {
  XASource& source = source_object(L);
  XA_AL_CHECK(L);
  // Lua truth applies: nil or no argument is false, but the number 0 is true.
  source.SetRelative(lua_toboolean(L, 2) != 0);
  XA_AL_CHECK(L);
  return 0;
}

}  // namespace

int lX_new_source(lua_State* L) {
  // Raises an error left by an earlier call, such as an unchecked listener function, so that
  // generate_sources sees only its own.
  XA_AL_CHECK(L);
  // Only an empty argument list means 1; an explicit nil reads as 0 and returns no handles.
  const lua_Integer count = lua_gettop(L) == 0 ? 1 : lua_tointeger(L, 1);
  lua_settop(L, 0);
  // Taken as unsigned, a negative count is too many as well.
  if (static_cast<std::make_unsigned_t<lua_Integer>>(count) >
      static_cast<std::make_unsigned_t<lua_Integer>>(kMaxSourcesPerCall))
    xaudio::raise_error(L, __FILE__, __LINE__,
                        "Attempted to create more than 32 ALsources in a single call!");
  const std::vector<ALuint> names = generate_sources(L, count);
  // The handles stay on the stack and push_handle briefly needs one slot more for the metatable:
  // 33 for 32 sources, beyond the 20 that Lua guarantees.
  luaL_checkstack(L, static_cast<int>(count) + 1, "mox.xaudio.newsource");
  for (ALuint name : names) {
    XASource& source = xaudio::adopt(std::make_unique<XASource>(name));
    xaudio::openSources.insert(&source);
    xaudio::push_handle(L, source, xaudio::kSourceMetatable);
  }
  return static_cast<int>(count);
}

const luaL_Reg kSourceMethods[] = {
    {"close", lua_safe<XASource_Close>},
    {"setbuffer", lua_safe<XASource_SetBuffer>},
    {"play", lua_safe<XASource_Play>},
    {"pause", lua_safe<XASource_Pause>},
    {"stop", lua_safe<XASource_Stop>},
    {"getstate", lua_safe<XASource_GetState>},
    {"setposition", lua_safe<XASource_SetPosition>},
    {"setvelocity", lua_safe<XASource_SetVelocity>},
    {"setdirection", lua_safe<XASource_SetDirection>},
    {"getgain", lua_safe<XASource_GetGain>},
    {"setgain", lua_safe<XASource_SetGain>},
    {"setlooping", lua_safe<XASource_SetLooping>},
    {"setrelative", lua_safe<XASource_SetRelative>},
    {nullptr, nullptr}};

}  // namespace xasource

}  // namespace vldhook
