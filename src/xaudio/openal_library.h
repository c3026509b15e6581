// OpenAL, loaded at the first audio call that reaches it rather than with the loader: a game
// whose mods play no sound does not map OpenAL Soft and its sound-system libraries, and a
// missing OpenAL costs only the audio API. The AL headers serve for types and constants.
#pragma once

#include <AL/al.h>
#include <AL/alc.h>

namespace vldhook {

// The OpenAL functions the audio API uses, under their own names.
struct OpenALLibrary {
  decltype(&::alcOpenDevice) alcOpenDevice = nullptr;
  decltype(&::alcCloseDevice) alcCloseDevice = nullptr;
  decltype(&::alcCreateContext) alcCreateContext = nullptr;
  decltype(&::alcDestroyContext) alcDestroyContext = nullptr;
  decltype(&::alcMakeContextCurrent) alcMakeContextCurrent = nullptr;
  decltype(&::alGetError) alGetError = nullptr;
  decltype(&::alGenBuffers) alGenBuffers = nullptr;
  decltype(&::alDeleteBuffers) alDeleteBuffers = nullptr;
  decltype(&::alBufferData) alBufferData = nullptr;
  decltype(&::alGenSources) alGenSources = nullptr;
  decltype(&::alDeleteSources) alDeleteSources = nullptr;
  decltype(&::alSourcei) alSourcei = nullptr;
  decltype(&::alSourcef) alSourcef = nullptr;
  decltype(&::alSource3f) alSource3f = nullptr;
  decltype(&::alGetSourcei) alGetSourcei = nullptr;
  decltype(&::alGetSourcef) alGetSourcef = nullptr;
  decltype(&::alSourcePlay) alSourcePlay = nullptr;
  decltype(&::alSourcePause) alSourcePause = nullptr;
  decltype(&::alSourceStop) alSourceStop = nullptr;
  decltype(&::alListenerf) alListenerf = nullptr;
  decltype(&::alListener3f) alListener3f = nullptr;
  decltype(&::alListenerfv) alListenerfv = nullptr;
  decltype(&::alGetListenerf) alGetListenerf = nullptr;
};

// The loaded library; throws std::runtime_error with the reason when it or one of its
// functions is not there. Loaded once, on the first call; stays until the process ends.
//
// Exit order: OpenAL's exit handlers are registered while it loads, so only what is made after
// the first call here may call OpenAL from a destructor (it is then destroyed before them).
const OpenALLibrary& openal();

}  // namespace vldhook
