// End to end: the PNG parser registered with the stand-in engine's image-parser registry and
// driven by its texture loader. The PNGs are written here with libpng in every colour type
// the decoder must convert, and the BGRA bytes the engine receives are compared exactly.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "asset_fixture.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunResult;

namespace {

struct PngPlan {
  uint32_t width, height;
  int color_type, bit_depth;
  bool interlaced;
  std::vector<uint8_t> rows;  // packed rows as the file stores them (16-bit big-endian)
  std::vector<png_color> palette;
  std::vector<uint8_t> alpha;  // tRNS entries of a palette
};

void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// The PNG file of `plan`, through libpng's full writing interface (the simplified one cannot
// write interlaced or 16-bit palette-free files of every kind).
std::string write_png(const PngPlan& plan) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, plan.width, plan.height, plan.bit_depth, plan.color_type,
               plan.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!plan.palette.empty())
    png_set_PLTE(png, info, plan.palette.data(), static_cast<int>(plan.palette.size()));
  if (!plan.alpha.empty())
    png_set_tRNS(png, info, plan.alpha.data(), static_cast<int>(plan.alpha.size()), nullptr);
  std::vector<png_bytep> rows(plan.height);
  const size_t stride = plan.rows.size() / plan.height;
  for (uint32_t y = 0; y < plan.height; ++y)
    rows[y] = const_cast<png_bytep>(plan.rows.data() + y * stride);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct Case {
  std::string name;
  PngPlan plan;
  std::string bgra;  // what the engine must receive
};

// An 8-bit RGB PNG of width x height whose every pixel differs from its neighbours, and the
// BGRA it decodes to.
Case pattern_case(const std::string& name, uint32_t width, uint32_t height) {
  Case c{name, {width, height, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {}}, {}};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t r = static_cast<uint8_t>(x), g = static_cast<uint8_t>(x >> 8),
                    b = static_cast<uint8_t>(y * 37);
      c.plan.rows.insert(c.plan.rows.end(), {r, g, b});
      c.bgra += bytes({b, g, r, 255});
    }
  return c;
}

std::vector<Case> cases() {
  return {
      {"rgba_transparent",
       {2, 1, PNG_COLOR_TYPE_RGBA, 8, false, {200, 100, 50, 64, 10, 20, 30, 255}, {}, {}},
       bytes({50, 100, 200, 64, 30, 20, 10, 255})},
      {"palette",
       {2, 2, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1, 2, 0},
        {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {255, 128}},
       bytes({0, 0, 255, 255, 0, 255, 0, 128, 255, 0, 0, 255, 0, 0, 255, 255})},
      {"grey",
       {3, 1, PNG_COLOR_TYPE_GRAY, 8, false, {0, 128, 255}, {}, {}},
       bytes({0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255})},
      // Only the end points: 16-bit samples are taken as linear and converted to sRGB.
      {"rgba_16bit",
       {2, 1, PNG_COLOR_TYPE_RGBA, 16, false,
        {0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}, {}},
       bytes({0, 0, 255, 255, 255, 255, 0, 255})},
      {"interlaced_rgb",
       {3, 3, PNG_COLOR_TYPE_RGB, 8, true,
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23, 24, 25, 26,
         27, 28, 29},
        {}, {}},
       bytes({3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 13, 12, 11, 255, 16, 15, 14, 255, 19,
              18, 17, 255, 23, 22, 21, 255, 26, 25, 24, 255, 29, 28, 27, 255})},
      // Long sides are fine as long as the pixels are few.
      pattern_case("wide_16385x1", 16385, 1),
      pattern_case("wide_20000x2", 20000, 2),
  };
}

// The engine's own raw texture: magic, width, height, BGRA.
std::string vtx_texture() {
  return std::string("VLDTEX01", 8) + bytes({2, 0, 0, 0, 1, 0, 0, 0}) +
         bytes({1, 2, 3, 4, 5, 6, 7, 8});
}

const char* kHelpers =
    "local function file(path) local f = assert(io.open(path, 'rb')) local s = f:read('*a')\n"
    "  f:close() return s end\n"
    "local I = Idstring\n";

}  // namespace

TEST(PngParserTest, EngineDecodesRegisteredPngsToExactBgra) {
  GameFolder game;
  std::string lua = kHelpers;
  for (const Case& c : cases()) {
    game.write("mods/" + c.name + ".png", write_png(c.plan));
    game.write("want/" + c.name + ".bgra", c.bgra);
    lua += "DB:create_entry(I('texture'), I('tex/" + c.name + "'), 'mods/" + c.name + ".png')\n"
           "do\n"
           "  local w, h, px, mips, slices, srgb, parser = Engine.load_texture('texture', 'tex/" +
           c.name + "')\n"
           "  local n = '" + c.name + "'\n"
           "  T.eq(n .. ' parser', parser, 'png')\n"
           "  T.eq(n .. ' size', w .. 'x' .. h, '" + std::to_string(c.plan.width) + "x" +
           std::to_string(c.plan.height) + "')\n"
           "  T.eq(n .. ' pixels', px, file('want/' .. n .. '.bgra'))\n"
           "  T.eq(n .. ' one mip', mips, 1)\n"
           "  T.eq(n .. ' one slice', slices, 1)\n"
           "  T.eq(n .. ' sRGB', srgb, true)\n"
           "end\n";
  }
  RunResult run = moxtest::run_script(game, lua);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_TRUE(moxtest::messages_of(run.out, "WARNING").empty()) << run.out;
}

// "png" is one parser among the engine's own; an archive it must not take goes on to the
// next test with its read position untouched (the engine checks it after every test).
TEST(PngParserTest, PngIsOneParserAmongSeveral) {
  GameFolder game;
  const std::string png = write_png(cases()[0].plan);
  moxtest::assets::Manifest manifest;
  manifest.assets.push_back({"tex/bundled", "texture", 0, {{"all_1", png}}});
  moxtest::assets::write_assets(game.path(), manifest);
  game.write("mods/engine.vtx", vtx_texture());
  game.write("mods/signature_only.png", png.substr(0, 8));
  game.write("mods/not_an_image.bin", "neither vtx nor png, longer than a signature");
  game.write("want/rgba.bgra", cases()[0].bgra);
  RunResult run = moxtest::run_script(game, std::string(kHelpers) +
      "DB:create_entry(I('texture'), I('tex/vtx'), 'mods/engine.vtx')\n"
      "local w, h, px, mips, slices, srgb, parser = Engine.load_texture('texture', 'tex/vtx')\n"
      "T.eq('the engine parser still serves its format', parser, 'vtx')\n"
      "T.eq('vtx pixels', px, '\\1\\2\\3\\4\\5\\6\\7\\8')\n"
      "T.eq('vtx colour space is its own', srgb, false)\n"
      "w, h, px, mips, slices, srgb, parser = Engine.load_texture('texture', 'tex/bundled')\n"
      "T.eq('a bundled PNG is decoded too', parser, 'png')\n"
      "T.eq('bundled pixels', px, file('want/rgba.bgra'))\n"
      "for _, name in ipairs({'signature_only.png', 'not_an_image.bin'}) do\n"
      "  DB:create_entry(I('texture'), I('tex/' .. name), 'mods/' .. name)\n"
      "  local ok, err = mox.pcall(Engine.load_texture, 'texture', 'tex/' .. name)\n"
      "  T.eq(name .. ' is taken by no parser', ok, false)\n"
      "  T.match(name .. ' reported as such', err, 'no image parser takes')\n"
      "end\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

namespace {

uint32_t crc32_of(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string be32(uint32_t value) {
  return bytes({int(value >> 24), int(value >> 16 & 0xFF), int(value >> 8 & 0xFF),
                int(value & 0xFF)});
}

std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32_of(type + data));
}

// A PNG that declares width x height RGBA pixels; its image data is an empty zlib stream, so
// only its header is sound. It is 65 bytes, plus a comment of `padding` bytes when asked.
std::string declared_png(uint32_t width, uint32_t height, size_t padding = 0) {
  const std::string empty_zlib = bytes({0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  const std::string comment =
      padding == 0 ? "" : chunk("tEXt", std::string("Comment\0", 8) + std::string(padding, 'x'));
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + bytes({8, PNG_COLOR_TYPE_RGBA, 0, 0, 0})) +
         comment + chunk("IDAT", empty_zlib) + chunk("IEND", "");
}

// A 32x32 RGBA PNG of noise, so that its image data is long enough to damage or cut.
std::string noisy_png() {
  PngPlan plan{32, 32, PNG_COLOR_TYPE_RGBA, 8, false, std::vector<uint8_t>(32 * 32 * 4), {}, {}};
  uint32_t state = 12345;
  for (uint8_t& byte : plan.rows) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return write_png(plan);
}

struct BadCase {
  std::string name;
  std::string png;
  std::string reason;  // a pattern the error line must match after the asset's name
};

std::vector<BadCase> bad_cases() {
  const std::string good = noisy_png();
  const size_t idat = good.find("IDAT");
  const size_t idat_length = (uint32_t(uint8_t(good[idat - 4])) << 24) |
                             (uint32_t(uint8_t(good[idat - 3])) << 16) |
                             (uint32_t(uint8_t(good[idat - 2])) << 8) | uint8_t(good[idat - 1]);
  std::string damaged = good, bad_crc = good;
  damaged[idat + 20] = static_cast<char>(damaged[idat + 20] ^ 0x55);
  bad_crc[idat + 4 + idat_length] = static_cast<char>(bad_crc[idat + 4 + idat_length] ^ 0x55);
  return {
      {"garbage_after_signature", good.substr(0, 8) + std::string(24, '\x7f'), "."},
      {"damaged_data", damaged, "."},
      {"bad_crc", bad_crc, "CRC error"},
      {"truncated", good.substr(0, idat + 200), "."},
      {"zero_width", declared_png(0, 16), "IHDR"},
      // Declared sizes are refused before anything is allocated for them: more than 256 MiB
      // of pixels, even in a file that could hold them (8193x8192 at one bit a pixel and
      // deflate's greatest ratio needs 8144 bytes), or more than the file can hold.
      {"huge_40000", declared_png(40000, 40000), "40000x40000 pixels, more than 256 MiB"},
      {"huge_1000000", declared_png(1000000, 1000000), "1000000x1000000 pixels, more than 256"},
      {"over_256_mib", declared_png(8193, 8192, 9000), "8193x8192 pixels, more than 256 MiB"},
      {"more_than_its_bytes_hold", declared_png(8000, 8000),
       "8000x8000 pixels, more than its 65 bytes can hold"},
  };
}

}  // namespace

// A PNG that cannot be decoded (damaged, cut short, an invalid or implausible header) costs
// one error line naming the asset and the reason; the engine gets a small opaque placeholder
// in one conspicuous colour and the game goes on, later textures decoding as usual.
TEST(PngParserTest, UnreadablePngsBecomePlaceholdersAndTheGameGoesOn) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  std::string lua = std::string(kHelpers) +
      "local function peak_kib()\n"
      "  return tonumber(file('/proc/self/status'):match('VmHWM:%s*(%d+)'))\n"
      "end\n"
      "local before = peak_kib()\n";
  const std::vector<BadCase> bad = bad_cases();
  for (const BadCase& c : bad) {
    game.write("mods/" + c.name + ".png", c.png);
    lua += "DB:create_entry(I('texture'), I('tex/" + c.name + "'), 'mods/" + c.name + ".png')\n"
           "do\n"
           "  local n = '" + c.name + "'\n"
           "  local ok, w, h, px, mips, slices, srgb, parser =\n"
           "    mox.pcall(Engine.load_texture, 'texture', 'tex/' .. n)\n"
           "  if T.eq(n .. ' loads', ok and 'loaded' or w, 'loaded') then\n"
           "  T.eq(n .. ' parser', parser, 'png')\n"
           "  T.eq(n .. ' placeholder size', w .. 'x' .. h, '8x8')\n"
           "  T.eq(n .. ' one opaque colour', px, string.rep(px:sub(1, 4), 64))\n"
           "  T.eq(n .. ' opaque', px:byte(4), 255)\n"
           "  T.eq(n .. ' one mip', mips, 1)\n"
           "  end\n"
           "end\n";
  }
  game.write("mods/good.png", write_png(cases()[0].plan));
  game.write("want/good.bgra", cases()[0].bgra);
  lua += "T.check('no image-sized allocation', peak_kib() - before < 512 * 1024,\n"
         "        (peak_kib() - before) .. ' KiB more at the peak')\n"
         "DB:create_entry(I('texture'), I('tex/good'), 'mods/good.png')\n"
         "local w, h, px = Engine.load_texture('texture', 'tex/good')\n"
         "T.eq('a later PNG decodes', px, file('want/good.bgra'))\n"
         "T.finish()\n";
  game.write_main(lua);
  RunResult run = moxtest::run_host(game);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const std::vector<std::string> errors = moxtest::messages_of(run.out, "FATAL ERROR");
  ASSERT_EQ(errors.size(), bad.size()) << run.out;
  for (size_t i = 0; i < errors.size(); ++i) {
    const std::string asset = "mods/" + bad[i].name + ".png";
    const size_t at = errors[i].find(asset);
    ASSERT_NE(at, std::string::npos) << bad[i].name << ": " << errors[i];
    EXPECT_TRUE(std::regex_search(errors[i].substr(at + asset.size()), std::regex(bad[i].reason)))
        << bad[i].name << ": " << errors[i];
  }
}

namespace {

// 16-bit samples of a colour type, one to four a pixel.
int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
  }
}

struct Plan16 {
  std::string name;
  int color_type;
  bool transparent_colour;  // a tRNS chunk naming the first pixel's colour
};

// 13x11 pixels reach every pass of the interlacing, with rows of odd length in each.
constexpr uint32_t kW16 = 13, kH16 = 11;

// Known 16-bit samples; the first pixel is a mid-grey (32896 of 65535, opaque) whose colour
// comes back every seventh pixel, so that a tRNS colour has several pixels to match.
std::vector<uint16_t> samples16(int channels) {
  std::vector<uint16_t> samples(kW16 * kH16 * channels);
  uint32_t state = 99;
  for (uint16_t& sample : samples) {
    state = state * 1103515245u + 12345u;
    sample = static_cast<uint16_t>(state >> 8);
  }
  for (int c = 0; c < channels; ++c) samples[c] = 0x8080;
  if (channels == 2 || channels == 4) samples[channels - 1] = 0xFFFF;
  for (size_t pixel = 7; pixel < kW16 * kH16; pixel += 7)
    for (int c = 0; c < channels; ++c) samples[pixel * channels + c] = samples[c];
  return samples;
}

// The file of `samples`, interlaced or not, tagged sRGB or without any colour information.
std::string write16(const Plan16& plan, const std::vector<uint16_t>& samples,
                       bool interlaced, bool srgb) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, kW16, kH16, 16, plan.color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  if (plan.transparent_colour) {
    png_color_16 key{};
    if (plan.color_type == PNG_COLOR_TYPE_GRAY) {
      key.gray = samples[0];
    } else {
      key.red = samples[0], key.green = samples[1], key.blue = samples[2];
    }
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  std::vector<uint8_t> data;
  for (uint16_t sample : samples) data.insert(data.end(), {uint8_t(sample >> 8), uint8_t(sample)});
  std::vector<png_bytep> rows(kH16);
  const size_t stride = data.size() / kH16;
  for (uint32_t y = 0; y < kH16; ++y) rows[y] = data.data() + y * stride;
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// What an sRGB-tagged file's samples become: each scaled to 8 bits, rounded to the nearest
// (v / 257 is never halfway), grey spread over blue, green and red, alpha opaque unless the
// file has it or the pixel has the tRNS colour.
std::string expected_bgra(const Plan16& plan, const std::vector<uint16_t>& samples) {
  const int channels = channels_of(plan.color_type);
  auto to8 = [](uint16_t v) { return static_cast<int>((2 * uint32_t{v} + 257) / 514); };
  std::string out;
  for (size_t pixel = 0; pixel < kW16 * kH16; ++pixel) {
    const uint16_t* s = &samples[pixel * channels];
    const bool colour = channels >= 3;
    const int r = to8(s[0]), g = to8(colour ? s[1] : s[0]), b = to8(colour ? s[2] : s[0]);
    int a = 255;
    if (channels == 2 || channels == 4) a = to8(s[channels - 1]);
    if (plan.transparent_colour && std::equal(s, s + channels, samples.begin())) a = 0;
    out += bytes({b, g, r, a});
  }
  return out;
}

}  // namespace

// 16-bit interlaced PNGs give the pixels their files hold: an sRGB-tagged one the known samples
// scaled to 8 bits, one without colour information (taken as linear) the same texture as its
// non-interlaced twin.
TEST(PngParserTest, SixteenBitInterlacedPngsDecodeToTheirPixels) {
  const std::vector<Plan16> plans = {
      {"grey", PNG_COLOR_TYPE_GRAY, false},
      {"grey_key", PNG_COLOR_TYPE_GRAY, true},
      {"grey_alpha", PNG_COLOR_TYPE_GRAY_ALPHA, false},
      {"rgb", PNG_COLOR_TYPE_RGB, false},
      {"rgb_key", PNG_COLOR_TYPE_RGB, true},
      {"rgba", PNG_COLOR_TYPE_RGBA, false},
  };
  GameFolder game;
  std::string lua = std::string(kHelpers) +
      "local function load(n)\n"
      "  DB:create_entry(I('texture'), I('tex/' .. n), 'mods/' .. n .. '.png')\n"
      "  local w, h, px, mips, slices, srgb, parser = Engine.load_texture('texture', 'tex/' .. n)\n"
      "  T.eq(n .. ' parser and size', parser .. ' ' .. w .. 'x' .. h, 'png 13x11')\n"
      "  return px\n"
      "end\n";
  for (const Plan16& plan : plans) {
    const std::vector<uint16_t> samples = samples16(channels_of(plan.color_type));
    game.write("mods/" + plan.name + "_srgb.png", write16(plan, samples, true, true));
    game.write("want/" + plan.name + "_srgb.bgra", expected_bgra(plan, samples));
    game.write("mods/" + plan.name + "_linear.png", write16(plan, samples, true, false));
    game.write("mods/" + plan.name + "_twin.png", write16(plan, samples, false, false));
    lua += "T.eq('" + plan.name + " sRGB', load('" + plan.name + "_srgb'), file('want/" +
           plan.name + "_srgb.bgra'))\n"
           "T.eq('" + plan.name + " linear', load('" + plan.name + "_linear'), load('" +
           plan.name + "_twin'))\n";
  }
  // As documented: a linear mid-grey is brighter once in sRGB; tagged sRGB it stays 128.
  lua += "T.eq('linear mid-grey', load('grey_linear'):byte(1), 186)\n"
         "T.eq('sRGB mid-grey', load('grey_srgb'):byte(1), 128)\n";
  RunResult run = moxtest::run_script(game, lua);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_TRUE(moxtest::messages_of(run.out, "FATAL ERROR").empty()) << run.out;
}
