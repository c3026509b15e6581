// Builds the demo game folder: the stand-in game and the loader, the engine script, the asset
// bundles, the example framework as mods/base, the example mods, and the files those mods
// ship that are made rather than written by hand (a PNG, an Ogg sound, a 32-bit scriptdata
// document, a ZIP package with its digest). The folder needs nothing outside itself: run.sh
// starts it.
//
//   make_demo_game <folder> [--plugin example_plugin.so] [--news-url http://127.0.0.1:<port>/news.txt]
#include <openssl/evp.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "asset_fixture.h"

// Works in one pass: main reads the command line, and make_game copies the example trees and then
// writes the generated files into them. Most binary formats are built in memory as strings,
// appended field by field through put16 and put32, so later offsets and sizes come from the
// lengths of earlier parts. Failures travel up as exceptions to main, which prints them and exits
// with 1. Files already in the folder are overwritten, so a second run on the same folder
// refreshes it.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, since opening an ofstream does not, and replaces whatever
// the file held before.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Copies the contents of `from` into `to`, not the folder itself. Files that exist only in `to`
// stay, which lets several trees be merged into one.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Appends the low byte first whatever the host's byte order, and drops bits above 16: 0x5a21
// becomes the bytes 21 5a.
void put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

// Low half first, so the whole value is little-endian: 0x00000068 becomes 68 00 00 00.
void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// The engine's own texture format, for the bundled logo that the retexture mod replaces.
std::string vtx_texture(uint32_t width, uint32_t height) {
  std::string out = "VLDTEX01";
  put32(out, width);
  put32(out, height);
  // Each pixel takes four bytes, so a 4x4 texture is 8 bytes of tag, 8 of dimensions and 64 of
  // pixels, 80 in all.
  for (uint32_t i = 0; i < width * height; ++i) out += std::string("\x40\x40\x40\xff", 4);
  return out;
}

// A 16x16 RGBA gradient.
void write_png(const fs::path& path) {
  const uint32_t size = 16;
  std::vector<uint8_t> pixels;
  // Row by row, as libpng expects. The channel formulas stay within a byte for size 16: x * 16
  // peaks at 240 and 255 - x * 8 bottoms out at 135. A larger size would make them wrap.
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x)
      for (uint8_t channel : {uint8_t(x * 16), uint8_t(y * 16), uint8_t(255 - x * 8), uint8_t(255)})
        pixels.push_back(channel);
  // The simplified libpng API needs the structure zeroed and its version set before the call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_RGBA;
  fs::create_directories(path.parent_path());
  // A row stride of 0 tells libpng that the rows are packed without padding, as the loop above
  // leaves them.
  if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr))
    throw std::runtime_error("cannot write " + path.string() + ": " + image.message);
}

// A one-second chime (two sines fading out) as 16-bit mono WAV, encoded to Ogg by oggenc.
void write_ogg(const fs::path& path) {
  const int rate = 22050;
  std::string samples;
  for (int i = 0; i < rate; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The two sines sum to at most 2 in magnitude, so scaling by 9000 stays within 18000 and fits
    // a signed 16-bit sample. The factor (1 - t) brings the sound down to silence at the end.
    const double value = (std::sin(2 * M_PI * 660 * t) + std::sin(2 * M_PI * 990 * t)) * (1 - t);
    put16(samples, static_cast<uint16_t>(static_cast<int16_t>(9000 * value)));
  }
  std::string wav = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk and
  // 8 for the data chunk's header make 36, plus the samples. One second is 44100 bytes of samples,
  // so 44136 is written.
  put32(wav, static_cast<uint32_t>(36 + samples.size()));
  wav += "WAVEfmt ";
  // The format chunk is 16 bytes long: PCM, one channel, sample rate, bytes per second, bytes per
  // frame, bits per sample. The byte rate and frame size must change along with the sample width
  // or channel count.
  put32(wav, 16);
  put16(wav, 1);
  put16(wav, 1);
  put32(wav, rate);
  put32(wav, rate * 2);
  put16(wav, 2);
  put16(wav, 16);
  wav += "data";
  put32(wav, static_cast<uint32_t>(samples.size()));
  const fs::path source = path.string() + ".wav";
  write_file(source, wav + samples);
  // argv points into these strings, so args must not change or go away before the spawn.
  std::vector<std::string> args{"oggenc", "-Q", "-o", path.string(), source.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawnp looks oggenc up on the PATH and returns an error number instead of setting errno.
  if (posix_spawnp(&child, "oggenc", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start oggenc (Debian package vorbis-tools)");
  int status = 0;
  waitpid(child, &status, 0);
  // Removed before the status check, so the intermediate WAV is gone even when the encoder reports
  // failure.
  fs::remove(source);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("oggenc failed");
}

// The game rules as a scriptdata document in the 32-bit layout: the root table
// { name = "Demo rules", lives = 3, hard = true }.
std::string rules_scriptdata_32bit() {
  const std::vector<std::string> strings{"name", "Demo rules", "lives", "hard"};
  // The header is a 4-byte zero, six lists of 16 bytes and the 4-byte root reference: 4 + 96 + 4 =
  // 104. The single number follows at 104, the string records at 108 and their texts at 140. These
  // offsets must match the order of the writes below.
  const uint32_t header = 104, numbers_at = header, strings_at = numbers_at + 4,
                 texts_at = strings_at + 8 * static_cast<uint32_t>(strings.size());
  std::string texts;
  std::vector<uint32_t> text_offsets;
  for (const auto& text : strings) {
    // Offsets count from the start of the document, and each text takes its length plus a NUL:
    // 140, 145, 156 and 162.
    text_offsets.push_back(texts_at + static_cast<uint32_t>(texts.size()));
    texts += text + '\0';
  }
  const uint32_t tables_at = texts_at + static_cast<uint32_t>(texts.size());
  const uint32_t entries_at = tables_at + 20;
  // A reference holds the type in its top byte and an index into that type's list in the low 24
  // bits, so ref(4, 2) is 0x04000002, the string "lives".
  auto ref = [](uint32_t type, uint32_t index) { return (type << 24) | index; };
  std::string out;
  put32(out, 0);
  auto list = [&](uint32_t count, uint32_t offset) {
    put32(out, count);
    put32(out, count);
    put32(out, offset);
    put32(out, 0);
  };
  list(1, numbers_at);                                           // numbers
  list(static_cast<uint32_t>(strings.size()), strings_at);      // strings
  list(0, tables_at);                                            // vectors
  list(0, tables_at);                                            // quaternions
  list(0, tables_at);                                            // idstrings
  list(1, tables_at);                                            // tables
  put32(out, ref(8, 0));                                         // root: table 0
  float lives = 3;
  uint32_t lives_bits;
  // Copies the float's bit pattern, 0x40400000 for 3, so that put32 can write it unchanged.
  std::memcpy(&lives_bits, &lives, 4);
  put32(out, lives_bits);
  for (uint32_t offset : text_offsets) {
    put32(out, 0);
    put32(out, offset);
  }
  out += texts;
  // The table record is five 32-bit fields, which is why entries_at lies 20 bytes after tables_at.
  put32(out, 0xffffffff);  // no metatable
  put32(out, 3);
  put32(out, 3);
  put32(out, entries_at);
  put32(out, 0);
  // Key and value pairs: "name" to string 1, "lives" to number 0, and "hard" to a reference of
  // type 1, which stands for true.
  for (auto [key, value] : {std::pair{ref(4, 0), ref(4, 1)}, std::pair{ref(4, 2), ref(3, 0)},
                            std::pair{ref(4, 3), ref(1, 0)}}) {
    put32(out, key);
    put32(out, value);
  }
  return out;
}

// A ZIP archive of the files below `folder`, stored without compression, with a fixed date,
// so the same files always give the same bytes. Entry names start with the folder's name.
std::string zip_folder(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory iteration has no defined order, so without the sort the bytes, and the digest made
  // from them, could vary between runs.
  std::sort(files.begin(), files.end());
  std::string local, central;
  for (const auto& path : files) {
    const std::string name =
        (folder.filename() / fs::relative(path, folder)).generic_string();
    const std::string data = read_file(path);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before this entry is appended, so it is where the entry's local header begins; the
    // central directory record points back to it.
    const uint32_t offset = static_cast<uint32_t>(local.size());
    // These 24 bytes are identical in the local header and the central record. Both sizes are the
    // same because the data is stored uncompressed.
    auto common = [&](std::string& out) {
      put16(out, 0);       // flags
      put16(out, 0);       // stored
      put16(out, 0);       // time
      // Year since 1980 in the top 7 bits, then 4 bits of month and 5 of day: 45, 1, 1.
      put16(out, 0x5a21);  // date: 2025-01-01
      put32(out, crc);
      put32(out, static_cast<uint32_t>(data.size()));
      put32(out, static_cast<uint32_t>(data.size()));
      put16(out, static_cast<uint32_t>(name.size()));
      put16(out, 0);       // extra field
    };
    local += "PK\x03\x04";
    put16(local, 20);
    common(local);
    local += name + data;
    central += "PK\x01\x02";
    put16(central, 20);
    put16(central, 20);
    common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += name;
  }
  // The central directory follows all local entries, so its offset is the length of `local`. Entry
  // counts are 16-bit and sizes 32-bit here, which bounds what this writer can hold.
  std::string end = "PK\x05\x06";
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<uint32_t>(files.size()));
  put16(end, static_cast<uint32_t>(files.size()));
  put32(end, static_cast<uint32_t>(central.size()));
  put32(end, static_cast<uint32_t>(local.size()));
  put16(end, 0);
  return local + central + end;
}

// Returns lower-case hex, 64 characters for SHA-256.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The raw string needs its own delimiter because the script itself contains a parenthesis followed
// by a quote. The text starts right after the opening parenthesis so that #! is the first thing in
// the file.
const char* const kRunScript = R"sh(#!/bin/sh
# Starts the demo game with the loader the way docs/players.md says: the library by its
# absolute path, added to whatever LD_PRELOAD holds already. The dynamic linker splits
# LD_PRELOAD at blanks and colons, so from a folder whose path holds one the library is named
# relative to the game folder instead. OpenAL Soft plays into sound.wav (alsoft.conf).
# Arguments go to the game; without any, it runs 90 frames (a second and a half).
cd "$(dirname "$0")" || exit 1
[ $# -eq 0 ] && set -- --frames 90
case "$PWD" in
  *[' :']*) library=./libmox.so ;;
  *) library=$PWD/libmox.so ;;
esac
ALSOFT_CONF=alsoft.conf ALSOFT_DRIVERS=wave \
LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD:}$library" exec ./vorlund_release "$@"
)sh";

// The relative file name works because run.sh changes to the game folder before starting the game.
const char* const kAlsoftConf = R"(# OpenAL Soft's settings for the demo: play into a file, as 16-bit stereo.
[general]
drivers = wave
sample-type = int16
channels = stereo
[wave]
file = sound.wav
)";

// The trees are copied first and the generated files are added afterwards, so a generated file
// wins over a copied one of the same name.
void make_game(const fs::path& game, const std::string& plugin, const std::string& news_url) {
  const fs::path examples = MOX_EXAMPLES_DIR;
  fs::create_directories(game);
  copy_tree(examples / "game", game);
  copy_tree(examples / "base", game / "mods/base");
  copy_tree(examples / "mods", game / "mods");

  namespace assets = moxtest::assets;
  // The third field of an asset matches a language number above: 1 selects english and 2 german,
  // while assets without a language use 0.
  assets::Manifest manifest;
  manifest.languages = {{"english", 1}, {"german", 2}};
  manifest.assets = {
      {"settings/difficulty", "xml", 0, {{"all_1", "<difficulty level='normal'/>"}}},
      {"strings/menu", "strings", 1, {{"all_1", "Start game"}}},
      {"strings/menu", "strings", 2, {{"all_1", "Spiel starten"}}},
      {"strings/motd", "txt", 0, {{"all_1", "Welcome to the demo."}}},
      {"ui/logo", "texture", 0, {{"all_1", vtx_texture(4, 4)}}},
  };
  assets::write_assets(game.string(), manifest);

  write_png(game / "mods/retexture/logo.png");
  write_ogg(game / "mods/sound/chime.ogg");
  write_file(game / "mods/convert/rules32.scriptdata", rules_scriptdata_32bit());
  const std::string package = zip_folder(examples / "packages/greeting");
  write_file(game / "mods/installer/packages/greeting.zip", package);
  // file.FileHash's digest: the SHA-256 of the hex text of the SHA-256 of the bytes.
  write_file(game / "mods/installer/packages/greeting.zip.sha256",
             sha256_hex(sha256_hex(package)) + "\n");
  if (!news_url.empty()) write_file(game / "mods/news/url.txt", news_url + "\n");
  // copy_file does not create folders, so mods/native has to exist already from the copied example
  // mods.
  if (!plugin.empty())
    fs::copy_file(plugin, game / "mods/native/example_plugin.so",
                  fs::copy_options::overwrite_existing);

  // The names given to the game and the library here are the ones run.sh uses; change them
  // together.
  fs::copy_file(MOX_HOST_EXE, game / "vorlund_release", fs::copy_options::overwrite_existing);
  fs::copy_file(MOX_LOADER_SO, game / "libmox.so", fs::copy_options::overwrite_existing);
  write_file(game / "run.sh", kRunScript);
  // Adds the execute bits to those the new file has, leaving its read and write permissions as
  // they are.
  fs::permissions(game / "run.sh", fs::perms::owner_exec | fs::perms::group_exec |
                                       fs::perms::others_exec, fs::perm_options::add);
  write_file(game / "alsoft.conf", kAlsoftConf);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, plugin, news_url;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plugin" && i + 1 < argc) {
      plugin = argv[++i];
    } else if (arg == "--news-url" && i + 1 < argc) {
      news_url = argv[++i];
    } else if (folder.empty() && arg.rfind("--", 0) != 0) {
      folder = arg;
    } else {
      // An empty folder doubles as the error mark: an unknown option, an option without its value
      // or a second folder all end in the usage text and exit code 2.
      folder.clear();
      break;
    }
  }
  if (folder.empty()) {
    std::cerr << "usage: " << argv[0]
              << " <game folder> [--plugin example_plugin.so] [--news-url <url>]\n";
    return 2;
  }
  try {
    make_game(folder, plugin, news_url);
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
