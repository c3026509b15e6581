// Fixtures of the audio end-to-end tests: Ogg Vorbis files encoded at test time from generated
// tones, OpenAL Soft's configuration for a run, the OpenAL probe, and the samples a run wrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "game_folder.h"

namespace audiotest {

// Writes `relative` in the game folder: `seconds` of a distinct sine tone per channel, 16-bit,
// encoded by Debian's oggenc. Throws std::runtime_error when the encoder fails.
void write_ogg(const moxtest::GameFolder& game, const std::string& relative, int channels,
               int rate, int seconds);

// Rewrites the sample rate in the identification header of the Ogg Vorbis file `relative` and
// the first page's checksum with it.
void set_ogg_sample_rate(const moxtest::GameFolder& game, const std::string& relative,
                         uint32_t rate);

// Environment for a run on OpenAL Soft's null backend, which mixes without any sound device.
std::map<std::string, std::string> null_backend();

// Environment for a run on OpenAL Soft's wave-file backend with `config` (alsoft.conf text)
// written into the game folder.
std::map<std::string, std::string> wave_backend(const moxtest::GameFolder& game,
                                                const std::string& config);

// Lua that every audio script starts with: `xa` for mox.xaudio, and `err(f, ...)`, the error
// message of a failing call (nil when it succeeds).
std::string script_prelude();

// Lua that binds al_buffers, al_sources, al_listener and al_hrtf of the OpenAL probe.
std::string al_probe_bindings();

// The 16-bit samples of the data chunk of a wave file, or an empty vector if it has none.
std::vector<short> wave_samples(const std::string& path);

}  // namespace audiotest
