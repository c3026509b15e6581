// Loading OpenAL and resolving the functions of the audio API.
#include "xaudio/openal_library.h"

#include "util/shared_library.h"

namespace vldhook {

namespace {

// Fills a table of OpenAL function pointers by name and hands it out through one accessor. The
// string picks the symbol and the field beside it receives the address, so the two must name the
// same function. A field added to the table needs a line here too, or it keeps its null default
// and crashes when called.
void resolve(SharedLibrary& library, OpenALLibrary& f) {
  library.Resolve("alcOpenDevice", f.alcOpenDevice);
  library.Resolve("alcCloseDevice", f.alcCloseDevice);
  library.Resolve("alcCreateContext", f.alcCreateContext);
  library.Resolve("alcDestroyContext", f.alcDestroyContext);
  library.Resolve("alcMakeContextCurrent", f.alcMakeContextCurrent);
  library.Resolve("alGetError", f.alGetError);
  library.Resolve("alGenBuffers", f.alGenBuffers);
  library.Resolve("alDeleteBuffers", f.alDeleteBuffers);
  library.Resolve("alBufferData", f.alBufferData);
  library.Resolve("alGenSources", f.alGenSources);
  library.Resolve("alDeleteSources", f.alDeleteSources);
  library.Resolve("alSourcei", f.alSourcei);
  library.Resolve("alSourcef", f.alSourcef);
  library.Resolve("alSource3f", f.alSource3f);
  library.Resolve("alGetSourcei", f.alGetSourcei);
  library.Resolve("alGetSourcef", f.alGetSourcef);
  library.Resolve("alSourcePlay", f.alSourcePlay);
  library.Resolve("alSourcePause", f.alSourcePause);
  library.Resolve("alSourceStop", f.alSourceStop);
  library.Resolve("alListenerf", f.alListenerf);
  library.Resolve("alListener3f", f.alListener3f);
  library.Resolve("alListenerfv", f.alListenerfv);
  library.Resolve("alGetListenerf", f.alGetListenerf);
}

}  // namespace

const OpenALLibrary& openal() {
  // A function-local static is built once, and threads that arrive during the first call wait for
  // it. The returned reference therefore stays valid between calls.
  static const LibraryTable<OpenALLibrary> library("libopenal.so.1", "OpenAL", resolve);
  return library.Get();
}

}  // namespace vldhook
