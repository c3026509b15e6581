// The audio API of mods: the OpenAL device and context, the process-wide audio state, the
// resource objects behind Lua handles, the error check of every audio call, mox.xaudio itself.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "obrix/lua_api.h"
#include "xaudio/openal_library.h"

namespace vldhook {

class XABuffer;
class XASource;

// An OpenAL object that Lua handles stand for. Handles refer to it by serial number, so a
// handle whose object has been freed finds nothing instead of freed memory.
class XAResource {
 public:
  virtual ~XAResource() = default;
  XAResource(const XAResource&) = delete;
  XAResource& operator=(const XAResource&) = delete;

  // The OpenAL name; 0 once the OpenAL object is released, so a stale use can never reach
  // another object that OpenAL has since given the same name.
  ALuint Handle() const { return name_; }
  // The number that handles keep to find this object again.
  std::uint64_t Serial() const { return serial_; }
  // One more handle refers to this object.
  void Employ() { ++handles_; }
  // One handle less; with `release`, the OpenAL object goes when no handle is left.
  void Discard(bool release);
  // Releases the OpenAL object once; the C++ object itself stays until it is freed.
  void Close();

 protected:
  explicit XAResource(ALuint name);

 private:
  // Deletes the OpenAL object and takes this object out of its process-wide collection.
  virtual void ALClose() = 0;

  ALuint name_;
  bool open_ = true;
  std::int32_t handles_ = 0;
  std::uint64_t serial_;
};

// The contents of a Lua userdata standing for one resource. Lua frees it without running any
// destructor (handles have no __gc), hence it holds only plain values.
class XALuaHandle {
 public:
  // A new handle on `resource`, which counts it.
  explicit XALuaHandle(XAResource& resource);
  // The resource's OpenAL name; raises "Cannot use closed resource!" for a closed handle or a
  // resource that has been freed.
  ALuint Handle(lua_State* L) const;
  // The resource whether or not this handle is closed, or null once the resource is freed.
  XAResource* Resource() const;
  // Resource() that raises "Cannot use closed resource!" instead of giving null.
  XAResource& Resource(lua_State* L) const;
  // Closes this handle once, handing `release` on to the resource.
  void Close(bool release);

 private:
  std::uint64_t serial_;
  bool open_ = true;
};

// The OpenAL device and context, opened once per process by mox.xaudio.setup().
class XAudio {
 public:
  // The one instance, opening the device on the first call that succeeds; marks the API set up.
  // Throws std::runtime_error when the device or context cannot be had.
  static XAudio& GetXAudioInstance();
  // Builds mox.xaudio and the handle metatables in a new Lua state.
  static void Register(lua_State* L);

  XAudio(const XAudio&) = delete;
  XAudio& operator=(const XAudio&) = delete;
  ~XAudio();

 private:
  XAudio();

  struct DeviceCloser {
    void operator()(ALCdevice* device) const { openal().alcCloseDevice(device); }
  };
  struct ContextDestroyer {
    void operator()(ALCcontext* context) const { openal().alcDestroyContext(context); }
  };
  std::unique_ptr<ALCdevice, DeviceCloser> device_;
  std::unique_ptr<ALCcontext, ContextDestroyer> context_;
};

namespace xaudio {

constexpr const char* kBufferMetatable = "XAudio.buffer";
constexpr const char* kSourceMetatable = "XAudio.source";

// Process-wide audio state, shared by every Lua state; game thread only.
extern bool is_setup;
extern double world_scale;
extern std::map<std::string, XABuffer*> openBuffers;  // the buffer cache, by exact file name
extern std::set<XASource*> openSources;                // sources not yet closed

// Takes ownership of a new resource object; it stays findable by its serial until freed.
template <typename T>
T& adopt(std::unique_ptr<T> resource);
XAResource& adopt_resource(std::unique_ptr<XAResource> resource);
// The resource with this serial, or null once it is freed.
XAResource* find_resource(std::uint64_t serial);
// Destroys the resource object; handles on it fail safely from now on.
void free_resource(XAResource& resource);

// Closes and frees every source not yet closed; buffers stay.
void reset_cleanup();

// Deletes the OpenAL buffer `name`, or, while a source still holds it (OpenAL refuses to
// delete such a buffer), as soon as no source does.
void delete_buffer(ALuint name);
// Deletes the buffers waiting on sources that no longer hold them; called whenever a source
// lets go of its buffer.
void delete_released_buffers();

// Warns when setup() has not been called, then raises "XAudio Error at file:line : alErr : N"
// if OpenAL has an error pending (which this clears).
void al_check(lua_State* L, const char* file, int line);
// Raises the "XAudio Error at file:line : detail" Lua error.
[[noreturn]] void raise_error(lua_State* L, const char* file, int line, const char* detail);
// raise_error with "alErr : " and the OpenAL error code.
[[noreturn]] void raise_al_error(lua_State* L, const char* file, int line, ALenum error);
// The setup warning alone, for checks that read the OpenAL error themselves.
void warn_if_not_setup();

// A new userdata handle on `resource` with the named metatable, left on the stack.
XALuaHandle& push_handle(lua_State* L, XAResource& resource, const char* metatable);
// The handle at `index`; a Lua error if the value is not a userdata of that metatable.
XALuaHandle& check_handle(lua_State* L, int index, const char* metatable);

// Arguments 2, 3 and 4 as numbers divided by the world scale, in single precision.
std::array<float, 3> scaled_vector(lua_State* L);

template <typename T>
T& adopt(std::unique_ptr<T> resource) {
  T& object = *resource;
  adopt_resource(std::move(resource));
  return object;
}

}  // namespace xaudio

}  // namespace vldhook

// The AL check at this call site.
#define XA_AL_CHECK(L) ::vldhook::xaudio::al_check((L), __FILE__, __LINE__)
