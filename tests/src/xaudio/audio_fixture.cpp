// Audio fixtures: tones written as WAV, encoded to Ogg Vorbis by oggenc, and wave files read.
#include "audio_fixture.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Makes the audio files that tests play and reads back what a run recorded. A tone is built as a
// PCM WAV in memory, stored in the game folder and turned into Ogg Vorbis by an oggenc child
// process, which inherits environ. The sample rate of such a file can be patched afterwards, with
// the first page's checksum computed anew. Other functions return environment variables for a run
// or Lua text to put before a test's script. Header fields are written and read byte by byte in
// little-endian order, whatever the host's own order is.
extern char** environ;

namespace audiotest {

namespace {

void put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}

void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xffff));
  put16(out, static_cast<uint16_t>(value >> 16));
}

// Builds the value from the highest byte down; the cast to unsigned char keeps bytes from 0x80 up
// from being sign-extended. The caller must make sure that at + 4 does not pass the end.
uint32_t get32(const std::string& in, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

// A PCM WAV file: channel c carries a sine of 220 * (c + 1) Hz at half of full scale.
std::string tone_wav(int channels, int rate, int seconds) {
  const uint32_t frames = static_cast<uint32_t>(rate * seconds);
  std::string data;
  for (uint32_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      const double phase = 2 * M_PI * 220.0 * (c + 1) * i / rate;
      // The step through int16_t keeps the two's complement bits of negative samples: -2 is
      // written as fe ff.
      put16(data, static_cast<uint16_t>(static_cast<int16_t>(16000 * std::sin(phase))));
    }
  std::string wav = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. One second of stereo at 22050 Hz has 88200 data bytes, so 88236
  // is written.
  put32(wav, static_cast<uint32_t>(36 + data.size()));
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);
  put16(wav, static_cast<uint16_t>(channels));
  put32(wav, static_cast<uint32_t>(rate));
  put32(wav, static_cast<uint32_t>(rate * channels * 2));
  put16(wav, static_cast<uint16_t>(channels * 2));
  put16(wav, 16);
  wav += "data";
  put32(wav, static_cast<uint32_t>(data.size()));
  return wav + data;
}

void run_encoder(const std::string& wav, const std::string& ogg) {
  std::vector<std::string> args{"oggenc", "-Q", "-o", ogg, wav};
  // The pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, "oggenc", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start oggenc (Debian package vorbis-tools)");
  int status = 0;
  waitpid(child, &status, 0);
  // An encoder killed by a signal counts as failed too, since WEXITSTATUS means something only
  // after a normal exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("oggenc failed for " + wav);
}

// Ogg's page checksum: CRC-32 with polynomial 0x04c11db7, not reflected, starting at 0.
uint32_t ogg_crc(const std::string& page) {
  uint32_t crc = 0;
  for (unsigned char byte : page) {
    crc ^= uint32_t{byte} << 24;
    // The subtraction gives all ones when the top bit is set and zero otherwise, so the polynomial
    // is mixed in without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc << 1) ^ (0x04c11db7u & (0u - (crc >> 31)));
  }
  return crc;
}

}  // namespace

void set_ogg_sample_rate(const moxtest::GameFolder& game, const std::string& relative,
                         uint32_t rate) {
  std::string file = game.read(relative);
  // Page header: 26 bytes, the segment count, the segment table; then the identification
  // packet: type 1, "vorbis", u32 version, u8 channels, u32 rate.
  constexpr size_t kCrcAt = 22, kSegmentsAt = 26;
  if (file.size() < kSegmentsAt + 1 || file.compare(0, 4, "OggS") != 0)
    throw std::runtime_error(relative + " is not an Ogg file");
  const size_t segments = static_cast<unsigned char>(file[kSegmentsAt]);
  // With one segment of 30 bytes the packet starts at 26 + 1 + 1 = 28 and the page ends at 58.
  const size_t packet = kSegmentsAt + 1 + segments;
  size_t page_end = packet;
  for (size_t i = 0; i < segments; ++i)
    page_end += static_cast<unsigned char>(file[kSegmentsAt + 1 + i]);
  // The size test comes first because compare throws when its start lies past the end of the
  // string.
  if (page_end > file.size() || file.compare(packet, 7, "\x01vorbis") != 0)
    throw std::runtime_error(relative + " does not start with a Vorbis identification page");
  std::string rate_bytes;
  put32(rate_bytes, rate);
  // The rate follows 1 + 6 + 4 + 1 = 12 bytes of the packet. Each replacement here is as long as
  // what it replaces, so page_end stays valid.
  file.replace(packet + 12, 4, rate_bytes);
  // Ogg computes the checksum with its own field set to zero, so this comes after the new rate and
  // before ogg_crc.
  file.replace(kCrcAt, 4, std::string(4, '\0'));
  std::string crc_bytes;
  put32(crc_bytes, ogg_crc(file.substr(0, page_end)));
  file.replace(kCrcAt, 4, crc_bytes);
  game.write(relative, file);
}

void write_ogg(const moxtest::GameFolder& game, const std::string& relative, int channels,
               int rate, int seconds) {
  const std::string wav = relative + ".source.wav";
  game.write(wav, tone_wav(channels, rate, seconds));
  run_encoder(game.at(wav), game.at(relative));
  std::remove(game.at(wav).c_str());
}

std::map<std::string, std::string> null_backend() { return {{"ALSOFT_DRIVERS", "null"}}; }

std::map<std::string, std::string> wave_backend(const moxtest::GameFolder& game,
                                                const std::string& config) {
  game.write("alsoft.conf", config);
  return {{"ALSOFT_DRIVERS", "wave"}, {"ALSOFT_CONF", game.at("alsoft.conf")}};
}

std::string al_probe_bindings() {
  std::string text;
  for (const char* name : {"al_buffers", "al_sources", "al_listener", "al_hrtf"})
    text += std::string(name) + " = Engine.native('" MOX_AL_PROBE_SO "', '" + name + "')\n";
  return text;
}

std::vector<short> wave_samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<short> samples;
  if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0) return samples;
  // Walks the chunks after the 12-byte RIFF header; the bound guarantees a whole chunk header for
  // get32.
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint32_t size = get32(file, at + 4);
    if (file.compare(at, 4, "data") == 0) {
      // The writer fills in the size when it stops; until then the rest of the file is data.
      size_t end = size == 0 || at + 8 + size > file.size() ? file.size() : at + 8 + size;
      // A last odd byte is dropped, as it makes no whole sample.
      for (size_t i = at + 8; i + 1 < end; i += 2)
        samples.push_back(static_cast<short>(static_cast<unsigned char>(file[i]) |
                                             (static_cast<unsigned char>(file[i + 1]) << 8)));
      break;
    }
    // RIFF pads odd chunks to an even length: a chunk of 5 bytes advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return samples;
}

std::string script_prelude() {
  return R"lua(
xa = mox.xaudio
function err(f, ...)
  local r = {mox.pcall(f, ...)}
  if r[1] then return nil end
  return r[2]
end
)lua";
}

}  // namespace audiotest
