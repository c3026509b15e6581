// The OpenAL connection, the process-wide audio state with the owner of every resource object,
// Lua handles, the AL check, and the mox.xaudio table with its handle metatables.
#include "xaudio/XAudio.h"

#include <AL/alext.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "luautil/luautil.h"
#include "util/logging.h"
#include "xaudio/XABuffer.h"
#include "xaudio/XAListener.h"
#include "xaudio/XASource.h"

using vldhook::Logging::LT_ERROR;
using vldhook::Logging::LT_LOG;
using vldhook::Logging::LT_WARN;

namespace vldhook {

namespace xaudio {

// Created at library load, before any XAudio instance: the instance is destroyed at exit while
// these still exist, and frees what they hold. OpenAL is loaded after them, so its exit
// handlers run before their destructors, which therefore never call it (a resource object
// releases its OpenAL name only in Close()).
bool is_setup = false;
double world_scale = 1.0;
std::map<std::string, XABuffer*> openBuffers;
std::set<XASource*> openSources;

namespace {

// Owns every resource object, closed or not: open sources are freed by reset, everything else
// at exit, so that closed handles can still reach what they describe.
std::map<std::uint64_t, std::unique_ptr<XAResource>> liveResources;
std::uint64_t lastSerial = 0;
// Buffers released while a source still held them, deleted once none does.
std::vector<ALuint> heldBuffers;

bool held_by_a_source(ALuint buffer) {
  for (XASource* source : openSources) {
    ALint attached = 0;
    openal().alGetSourcei(source->Handle(), AL_BUFFER, &attached);
    if (static_cast<ALuint>(attached) == buffer) return true;
  }
  return false;
}

[[noreturn]] void raise_closed(lua_State* L) {
  luaL_error(L, "Cannot use closed resource!");
  __builtin_unreachable();
}

}  // namespace

XAResource& adopt_resource(std::unique_ptr<XAResource> resource) {
  XAResource& object = *resource;
  liveResources.emplace(object.Serial(), std::move(resource));
  return object;
}

XAResource* find_resource(std::uint64_t serial) {
  auto found = liveResources.find(serial);
  return found == liveResources.end() ? nullptr : found->second.get();
}

void free_resource(XAResource& resource) { liveResources.erase(resource.Serial()); }

void reset_cleanup() {
  std::vector<XASource*> sources(openSources.begin(), openSources.end());
  for (XASource* source : sources) {
    source->Close();
    free_resource(*source);
  }
  openSources.clear();
}

void delete_buffer(ALuint name) {
  if (held_by_a_source(name))
    heldBuffers.push_back(name);
  else
    openal().alDeleteBuffers(1, &name);
}

void delete_released_buffers() {
  auto deleted = [](ALuint name) {
    if (held_by_a_source(name)) return false;
    openal().alDeleteBuffers(1, &name);
    return true;
  };
  heldBuffers.erase(std::remove_if(heldBuffers.begin(), heldBuffers.end(), deleted),
                    heldBuffers.end());
}

void warn_if_not_setup() {
  if (!is_setup) VLD_LOG(LT_WARN, "XAudio Warning: mox.xaudio.setup() has not been called!");
}

void raise_error(lua_State* L, const char* file, int line, const char* detail) {
  luaL_error(L, "XAudio Error at %s:%d : %s", file, line, detail);
  __builtin_unreachable();
}

void raise_al_error(lua_State* L, const char* file, int line, ALenum error) {
  const std::string detail = "alErr : " + std::to_string(error);
  raise_error(L, file, line, detail.c_str());
}

void al_check(lua_State* L, const char* file, int line) {
  warn_if_not_setup();
  ALenum error = openal().alGetError();
  if (error != AL_NO_ERROR) raise_al_error(L, file, line, error);
}

XALuaHandle& push_handle(lua_State* L, XAResource& resource, const char* metatable) {
  void* memory = lua_newuserdata(L, sizeof(XALuaHandle));
  auto* handle = new (memory) XALuaHandle(resource);
  lua_getfield(L, LUA_REGISTRYINDEX, metatable);
  lua_setmetatable(L, -2);
  return *handle;
}

XALuaHandle& check_handle(lua_State* L, int index, const char* metatable) {
  return *std::launder(static_cast<XALuaHandle*>(luaL_checkudata(L, index, metatable)));
}

std::array<float, 3> scaled_vector(lua_State* L) {
  std::array<float, 3> values{};
  for (int i = 0; i < 3; ++i)
    values[static_cast<size_t>(i)] = static_cast<float>(lua_tonumber(L, i + 2) / world_scale);
  return values;
}

}  // namespace xaudio

// Handles never outlive the process, but may outlive their resource: a handle that remains
// after reset() would otherwise point at freed memory.
static_assert(std::is_trivially_destructible_v<XALuaHandle>,
              "Lua frees handles without running destructors");

XAResource::XAResource(ALuint name) : name_(name), serial_(++xaudio::lastSerial) {}

void XAResource::Discard(bool release) {
  --handles_;
  if (release && handles_ <= 0) Close();
}

void XAResource::Close() {
  if (!open_) return;
  open_ = false;
  ALClose();
  name_ = 0;
}

XALuaHandle::XALuaHandle(XAResource& resource) : serial_(resource.Serial()) { resource.Employ(); }

ALuint XALuaHandle::Handle(lua_State* L) const {
  if (!open_) xaudio::raise_closed(L);
  return Resource(L).Handle();
}

XAResource* XALuaHandle::Resource() const { return xaudio::find_resource(serial_); }

XAResource& XALuaHandle::Resource(lua_State* L) const {
  XAResource* resource = Resource();
  if (!resource) xaudio::raise_closed(L);
  return *resource;
}

void XALuaHandle::Close(bool release) {
  if (!open_) return;
  if (XAResource* resource = Resource()) resource->Discard(release);
  open_ = false;
}

// OpenAL is loaded by the first member initialiser at the latest, before the instance exists:
// the instance is destroyed at exit before OpenAL's exit handlers run.
XAudio::XAudio() : device_(openal().alcOpenDevice(nullptr)) {
  if (!device_) throw std::runtime_error("Cannot open OpenAL Device");
  // Head-related filtering would colour every sound of the game's own mix of positions.
  const ALCint attributes[] = {ALC_HRTF_SOFT, 0, 0};
  context_.reset(openal().alcCreateContext(device_.get(), attributes));
  if (!context_) throw std::runtime_error("Could not create OpenAL Context");
  openal().alcMakeContextCurrent(context_.get());
  VLD_LOG(LT_LOG, "Loaded OpenAL XAudio API");
}

XAudio::~XAudio() {
  VLD_LOG(LT_LOG, "Closing OpenAL XAudio API");
  xaudio::reset_cleanup();
  // Closing a buffer removes its cache entry, so walk a copy.
  std::vector<XABuffer*> buffers;
  for (const auto& entry : xaudio::openBuffers) buffers.push_back(entry.second);
  for (XABuffer* buffer : buffers) buffer->Close();
  xaudio::openBuffers.clear();
  // Closed sources and released buffers were kept for their handles; no handle is used now.
  xaudio::liveResources.clear();
  openal().alcMakeContextCurrent(nullptr);
}

XAudio& XAudio::GetXAudioInstance() {
  // A constructor that throws leaves the instance unmade, so the next call tries again.
  static XAudio instance;
  xaudio::is_setup = true;
  return instance;
}

namespace xaudio {

namespace {

int lX_setup(lua_State* L) {
  try {
    XAudio::GetXAudioInstance();
  } catch (const std::runtime_error& e) {
    VLD_LOG(LT_ERROR, "Exception while loading XAudio API: " << e.what());
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_pushboolean(L, 1);
  return 1;
}

int lX_issetup(lua_State* L) {
  lua_pushboolean(L, is_setup);
  return 1;
}

int lX_reset(lua_State*) {
  reset_cleanup();
  return 0;
}

int lX_getworldscale(lua_State* L) {
  lua_pushnumber(L, world_scale);
  return 1;
}

int lX_setworldscale(lua_State* L) {
  world_scale = luaL_checknumber(L, 1);
  return 0;
}

const luaL_Reg kXAudioFunctions[] = {
    {"setup", lua_safe<lX_setup>},
    {"issetup", lua_safe<lX_issetup>},
    {"reset", lua_safe<lX_reset>},
    {"loadbuffer", lua_safe<xabuffer::lX_loadbuffer>},
    {"newsource", lua_safe<xasource::lX_new_source>},
    {"getworldscale", lua_safe<lX_getworldscale>},
    {"setworldscale", lua_safe<lX_setworldscale>},
    {nullptr, nullptr}};

// A registry metatable that is its own __index, holding `methods`.
void register_metatable(lua_State* L, const char* name, const luaL_Reg* methods) {
  luaL_newmetatable(L, name);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, methods);
  lua_pop(L, 1);
}

}  // namespace

}  // namespace xaudio

void XAudio::Register(lua_State* L) {
  xaudio::register_metatable(L, xaudio::kBufferMetatable, xabuffer::kBufferMethods);
  xaudio::register_metatable(L, xaudio::kSourceMetatable, xasource::kSourceMethods);
  lua_getglobal(L, "mox");
  lua_newtable(L);
  luaL_register(L, nullptr, xaudio::kXAudioFunctions);
  xalistener::push_listener(L);
  lua_setfield(L, -2, "listener");
  lua_setfield(L, -2, "xaudio");
  lua_pop(L, 1);
}

}  // namespace vldhook
