// Writes the seed corpus of every fuzz target into <corpus>/<target>/, from the test suite's
// own writers of each format (ZIP archives, asset folders, scriptdata and fonts), libpng, and
// the Wren test scripts. Usage: fuzz_seeds <corpus folder> <source root>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asset_fixture.h"
#include "fixtures.h"
#include "scriptdata/FontData.h"
#include "scriptdata/ScriptData.h"
#include "wrenapi_program.h"
#include "zip_writer.h"

namespace fs = std::filesystem;

namespace {

// One check at the end covers both a failed open and a failed write, as either leaves the stream
// in a failed state.
void write(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened gives an empty string, not an exception.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Clears out seeds of an earlier run, so the folder holds only what this run writes. It returns
// its argument so that main can make the folder inside the call that fills it.
fs::path fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void zip_seeds(const fs::path& dir) {
  using moxtest::ZipEntry;
  using moxtest::ZipWriter;
  write(dir / "plain", ZipWriter().file("a.txt", "alpha").file("d/b.txt", "beta", true).bytes());
  write(dir / "folders", ZipWriter().file("d/", "").file("d/e/", "").file("d/e/f", "deep").bytes());
  write(dir / "no_central", ZipWriter().file("x", "stored").file("y", "zipped zipped", true).bytes(false));
  write(dir / "escape", ZipWriter().file("../up.txt", "u").file("a/../../b", "b").bytes());
  write(dir / "absolute", ZipWriter().file("/abs.txt", "a").file("\\win\\x", "w").bytes());
  write(dir / "through_links",
        ZipWriter().file("to_outside/x", "x").file("sub/up/y", "y").file("to_file", "z").bytes());
  write(dir / "replace", ZipWriter().file("same", "one").file("same", "two", true).bytes());
  ZipEntry lying;
  lying.name = "lies";
  lying.contents = "contents";
  lying.uncompressed_size = 400;
  write(dir / "lying_size", ZipWriter().add(lying).bytes());
  ZipEntry streamed;
  streamed.name = "streamed";
  streamed.contents = "s";
  streamed.deflate = true;
  streamed.flags = 0x0008;
  write(dir / "descriptor", ZipWriter().add(streamed).bytes());
  ZipEntry locked;
  locked.name = "locked";
  locked.contents = "l";
  locked.flags = 0x0001;
  write(dir / "encrypted", ZipWriter().add(locked).bytes());
  write(dir / "bomb", ZipWriter().add(moxtest::zeros_entry("zeros", 1 << 20)).bytes());
  // What self-extractors and streaming writers make: the entries found through the central
  // directory.
  const std::string program = "#!/bin/sh\nexit 0\n";
  auto with_descriptor = [](ZipEntry e, ZipEntry::Descriptor descriptor) {
    e.descriptor = descriptor;
    return e;
  };
  ZipEntry signed_entry;
  signed_entry.name = "d/signed";
  signed_entry.contents = "deflated, sizes after";
  signed_entry.deflate = true;
  ZipEntry bare_entry;
  bare_entry.name = "bare";
  bare_entry.contents = "stored, sizes after";
  write(dir / "prefixed",
        ZipWriter().prefix(program).file("a.txt", "alpha").file("d/b", "beta", true).bytes());
  write(dir / "prefixed_counted", ZipWriter().prefix(program, true).file("a.txt", "alpha").bytes());
  write(dir / "prefixed_empty", ZipWriter().prefix(program).bytes());
  write(dir / "descriptors",
        ZipWriter()
            .add(with_descriptor(signed_entry, ZipEntry::Descriptor::kSigned))
            .add(with_descriptor(bare_entry, ZipEntry::Descriptor::kBare))
            .file("after", "plain")
            .bytes());
  ZipEntry escaping = signed_entry;
  escaping.name = "../streamed_escape";
  write(dir / "prefixed_descriptors",
        ZipWriter()
            .prefix(program)
            .add(with_descriptor(signed_entry, ZipEntry::Descriptor::kSigned))
            .add(with_descriptor(escaping, ZipEntry::Descriptor::kSigned))
            .file("to_outside/x", "through a link")
            .bytes());
  write(dir / "empty", ZipWriter().bytes());
}

// Packs several files into one input: the database, then the header of the "all" bundles, then the
// package headers, with "#MOXFILE#" between them. The hand-built seeds below keep the same order
// and separator.
std::string join_files(const fs::path& assets, const std::vector<std::string>& headers) {
  std::string joined = read(assets / "bundle_db.blb") + "#MOXFILE#" + read(assets / "all_h.bundle");
  for (const std::string& header : headers) joined += "#MOXFILE#" + read(assets / header);
  return joined;
}

// One seed comes from asset files written to disk and read back, the others from bytes built
// directly, which can hold combinations of the caller's choosing.
void bundle_db_seeds(const fs::path& dir) {
  namespace a = moxtest::assets;
  // A working folder inside the corpus folder; it is removed at the end so that its files do not
  // become seeds.
  const fs::path game = fresh(dir / "game.tmp");
  a::Manifest manifest;
  manifest.languages = {{"english", 1}, {"german", 2}};
  manifest.assets = {
      {"units/a", "unit", 0, {{"all_1", "AAAA"}}},
      {"units/a", "unit", 1, {{"all_2", "english"}}},
      {"units/a", "unit", 2, {{"pkg0000000000001", "german"}, {"all_3", "g3"}}},
      {"loose", "xml", 0, {{"pkg0000000000001", "<a/>"}}},
      {"missing", "png", 0, {}},
  };
  a::write_assets(game.string(), manifest);
  write(dir / "manifest", join_files(game / "assets", {"pkg0000000000001_h.bundle"}));
  // The language table lists only number 1, while the last entry carries 7.
  write(dir / "raw",
        a::database_bytes({{a::idstring("english"), 1}},
                          {{a::idstring("xml"), a::idstring("x"), 0, 1},
                           {a::idstring("xml"), a::idstring("x"), 1, 2},
                           {a::idstring("xml"), a::idstring("x"), 7, 3}}) +
            "#MOXFILE#" + a::all_header_bytes({{1, {{1, 0, 10}, {2, 10, 20}}}, {0, {{3, 5, 1}}}}) +
            "#MOXFILE#" + a::package_header_bytes({{1, 0}, {2, 100}, {3, 250}}));
  write(dir / "empty", a::database_bytes({}, {}) + "#MOXFILE#" + a::all_header_bytes({}));
  fs::remove_all(game);
}

void idstring_seeds(const fs::path& dir) {
  // The second row has the right length but puts a sign, a space or "0x" where digits belong,
  // which a lenient number reader such as strtoull would accept.
  const char* texts[] = {"#0123456789abcdef", "#0123456789ABCDEF!", "#0123456789abcdeg",
                         "#-000000000000001",  "# 00000000000000f",  "#0x0000000000000f",
                         "@0123456789abcdef",  "@0123456789ABCDEF",  "@01234567zz abcdef",
                         "@12",                "units/outpost/x",     "",
                         "#",                  "@"};
  int n = 0;
  for (const char* text : texts) write(dir / ("text" + std::to_string(n++)), text);
  // The little-endian bytes of the double 1.5, for the check that treats 8-byte inputs as a
  // number. The length is given because the literal starts with zero bytes.
  write(dir / "number", std::string("\0\0\0\0\0\0\xf8\x3f", 8));
}

// Sides and format must be set before PNG_IMAGE_SIZE is used, since it computes the buffer size
// from them.
std::string encode_png(uint32_t format, uint32_t width, uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.format = format;
  image.width = width;
  image.height = height;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // Keeping the low byte of each product gives varied pixels that are the same on every run: 0,
  // 37, 74, and 3 at index 7.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37);
  png_alloc_size_t size = 0;
  // With no buffer, libpng only reports the size needed; the second call writes into a string of
  // that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error("cannot size a PNG");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error("cannot write a PNG");
  out.resize(size);
  return out;
}

// A PNG whose header claims other sides, with its checksum mended so only the size lies.
std::string resized_png(std::string png, uint32_t width, uint32_t height) {
  // Width starts at byte 16 and height at byte 20: 8 bytes of signature, 4 of chunk length and 4
  // of chunk type come first. Both are stored highest byte first, so 20000 becomes 00 00 4E 20.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  // A chunk's checksum covers its type and data, here 4 + 13 = 17 bytes from byte 12, and is
  // stored right after them at byte 29. It must be computed after the sides are changed.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

void png_seeds(const fs::path& dir) {
  write(dir / "rgba", encode_png(PNG_FORMAT_RGBA, 3, 2));
  write(dir / "gray", encode_png(PNG_FORMAT_GRAY, 5, 4));
  write(dir / "rgb", encode_png(PNG_FORMAT_RGB, 16, 1));
  write(dir / "linear", encode_png(PNG_FORMAT_LINEAR_RGB_ALPHA, 2, 2));
  const std::string small = encode_png(PNG_FORMAT_RGBA, 4, 4);
  write(dir / "truncated", small.substr(0, small.size() / 2));
  write(dir / "huge_claim", resized_png(small, 16384, 16384));
  write(dir / "wide_claim", resized_png(small, 20000, 1));
  write(dir / "signature_only", small.substr(0, 9));
}

// One op of the HTTP target's reply script (see http_fuzzer.cpp).
std::string header_op(const std::string& line) { return std::string(1, '\0') + char(line.size()) + line; }
// The length goes low byte first, as the target's Reader::word reads it: 300 becomes 2C 01. A
// chunk can therefore be at most 65535 bytes.
std::string body_op(const std::string& chunk) {
  return std::string(1, '\1') + char(chunk.size() & 0xff) + char(chunk.size() >> 8) + chunk;
}
std::string progress_op(uint16_t total, uint16_t now) {
  return std::string{'\2', char(total & 0xff), char(total >> 8), char(now & 0xff), char(now >> 8)};
}
// The target triples the status byte, so 67 arrives as 201 and 166 as 498.
std::string end_op(uint8_t result, uint8_t status) { return std::string{'\3', char(result), char(status)}; }

void http_seeds(const fs::path& dir) {
  // The value of X-Empty is just the line ending, 2 bytes, which the model keeps because it trims
  // only longer values. Of the two progress calls only 2 of 5 counts; 5 of 5 has reached the
  // total.
  write(dir / "ok", header_op("HTTP/1.1 200 OK\r\n") + header_op("Content-Length: 5\r\n") +
                        header_op("X-Empty: \r\n") + header_op("\r\n") + progress_op(5, 2) +
                        body_op("he") + progress_op(5, 5) + body_op("llo") + end_op(0, 67));
  // Set-Cookie comes twice and the model keeps a=1. "Odd:no-space" has no ": " and is skipped,
  // while Colon splits at the first one and keeps "a: b" with its newline.
  write(dir / "redirect",
        header_op("HTTP/1.1 302 Found\r\n") + header_op("Location: /next\r\n") +
            header_op("Set-Cookie: a=1\r\n") + header_op("\r\n") + header_op("HTTP/1.1 200 OK\r\n") +
            header_op("Set-Cookie: a=2\r\n") + header_op("Odd:no-space\r\n") +
            header_op("Colon: a: b\n") + body_op(std::string("\0zero\0", 6)) + end_op(0, 67));
  write(dir / "failed", header_op("HTTP/1.1 500 Oops\r\n") + progress_op(100, 30) +
                            progress_op(100, 20) + body_op("part") + end_op(18, 166));
  write(dir / "nothing", end_op(7, 0));
}

void wrenxml_seeds(const fs::path& dir) {
  const char* texts[] = {
      "<r a=\"1\" b=\"2\"><c/><d e=\"f\"><g/></d><!-- note --><h/></r>",
      "<?xml version=\"1.0\"?><root><![CDATA[x<y]]><item id=\"&amp;&lt;\"/></root>",
      "<a>text <b>more</b> tail</a>",
      "<a><b></a>",
      "<deep><l1><l2><l3><l4><l5/></l4></l3></l2></l1></deep>",
      "<!DOCTYPE x><x y='single'/>",
      ""};
  // Edit operations: op, node a, node b, pick; four bytes each (see wrenxml_fuzzer.cpp).
  const std::string ops[] = {
      {0, 1, 2, 3, 3, 0, 0, 1, 4, 1, 0, 0, 7, 0, 2, 0, 9, 1, 3, 0, 13, 0, 0, 0},
      {5, 2, 0, 0, 6, 0, 2, 0, 8, 3, 0, 0, 11, 1, 0, 0, 2, 0, 0, 2, 12, 0, 0, 0},
      {7, 2, 0, 0, 7, 0, 1, 0, 10, 1, 0, 0, 4, 0, 0, 0}};
  // Each of the 7 texts is paired with each of the 3 edit lists, giving 21 seeds. The last byte is
  // the length of the edit list, 24 or 16, which marks where the text ends when counted from the
  // back.
  int n = 0;
  for (const char* text : texts)
    for (const std::string& op : ops)
      write(dir / ("doc" + std::to_string(n++)), text + op + char(op.size()));
}

// Programs of the wrenapi target (the grammar of wrenapi_program.h: a statement is its kind,
// its variable, then its operands), one per area, each made of valid calls only: every seed
// runs clean on a loader that keeps its promises. wrenapi_print shows them as Wren.
void wrenapi_seeds(const fs::path& dir) {
  using namespace moxfuzz::wrenapi;
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> programs = {
      // Parse, walk, clone, attach across documents, attributes, detach, strict parse, big
      // trees, delete.
      {"xml",
       {kTryParse, 0, 1, 15, kXmlGet, 1, 0, 8, kXmlEdit, 2, 1, 3, kXmlEdit, 0, 0, 4, kVariable, 2,
        kXmlSet, 0, 1, 2, kString, 1, kString, 14, kXmlEdit, 0, 1, 2, kXmlEdit, 3, 1, 5,
        kParsedXml, 0, kNull, kXmlGet, 4, 0, 2, kStrictParse, 5, 1, 16, kXmlGet, 6, 5, 13,
        kBigTree, 7, 5, 0, 3, kBigTree, 7, 5, 1, 5, kXmlEdit, 0, 0, 1, kXmlGet, 4, 1, 3}},
      // A loader callback answering from_string, a plain file and a direct bundle hook, a
      // fallback hook whose loader answers a file, a read from the bundles.
      {"hooks",
       {kHook, 0, 0, 0, 0, kNewCallback, 1, 2, kForeignFile, 2, 0, kString, 1, kLog, 0, kParameter,
        0, 1, 2, kHook, 0, 0, 12, kVariable, 1, kHook, 3, 0, 4, kHook, 3, 0, 3, kHook, 4, 0, 0, 1,
        kHook, 0, 4, 8, 1, 10, kHook, 5, 4, 7, kHook, 0, 4, 10, kString, 4, kString, 8, kHook, 5,
        4, 9, kHook, 5, 4, 5, kHook, 0, 4, 6, kHook, 6, 0, 0, 2, kHook, 0, 6, 2, kBool, 1,
        kNewCallback, 7, 1, kForeignFile, 2, 1, 1, 10, 1, 2, kHook, 0, 6, 12, kVariable, 7,
        kForeignFile, 3, 3, kString, 7, kString, 8}},
      // A tweak that parses the engine's text and answers it serialised.
      {"tweak",
       {kNewCallback, 1, 2, kTryParse, 2, 0, kParameter, 0, kXmlGet, 3, 2, 2, 1, 3, kSetTweak, 0,
        kVariable, 1}},
      // Published objects: a callback, a list, and a name that is not a string.
      {"publish",
       {kNewCallback, 1, 1, kUtils, 2, kParameter, 0, 1, 2, kPublish, 0, 1, 1, kVariable, 1,
        kPublish, 0, 1, 7, kList, 2, kNumber, 1, kString, 1, kPublish, 0, 0, kNumber, 1, kNull}},
      // Listings, file types, reads, module names, hashes, dynamic imports.
      {"io",
       {kIO, 0, 0, 1, 9, kBool, 1, kIO, 0, 0, 1, 9, kBool, 0, kIO, 1, 1, 1, 11, kIO, 2, 2, 1, 10,
        kIO, 2, 2, 1, 12, kIO, 3, 3, kString, 21, kIO, 4, 4, kString, 3, kIO, 0, 5, 1, 24, kIO, 0,
        5, 1, 26, kIO, 0, 5, 1, 29}},
      // Environment and Utils; Random, and forged objects that carry no address.
      {"environment",
       {kEnvironment, 0, 1, kEnvironment, 1, 0, 1, 1, kEnvironment, 1, 0, 0, kNumber, 13, kUtils,
        2, kString, 5, kUtils, 2, kString, 6, kRandom, 3, 0, kList, 2, kNumber, 1, kNumber, 4,
        kRandom, 4, 2, 3, kRandom, 5, 1, 0, 0, 0, kTryParse, 6, 1, 14, kXmlEdit, 0, 6, 4,
        kVariable, 5, kRandom, 7, 1, 1, 1, 4, kXmlEdit, 0, 6, 4, kVariable, 7}},
      // Fibers that yield to their caller, called, tried, in a loop, aborted; a collection.
      {"fibers",
       {kNewFiber, 0, 3, kFiberOp, 1, 0, kFiberOp, 1, 1, kAssign, 2, kNumber, 1, kFiberOp, 0, 4,
        kFiberOp, 3, 5, 0, kLoop, 0, 4, kFiberOp, 0, 4, kCollect, 0, kFiberOp, 0, 6, kString, 1,
        kCallDirect, 4, 1, kNull, kNull, 2, 5}},
  };
  for (const auto& [name, bytes] : programs)
    write(dir / name, std::string(bytes.begin(), bytes.end()));
}

void wren_seeds(const fs::path& dir, const fs::path& scripts) {
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(scripts)) {
    // Leaves out scripts above 4096 bytes, which keeps the seeds small.
    if (entry.path().extension() != ".wren" || entry.file_size() > 4096) continue;
    // Numbered names keep scripts of the same name in different folders from colliding.
    fs::copy_file(entry.path(), dir / ("script" + std::to_string(n++)));
  }
}

// One counter serves both folders, so the names run rich0, font1, rich2, font3: a 32-bit pair,
// then one that is not.
void scriptdata_seeds(const fs::path& dir, const fs::path& font_dir) {
  int n = 0;
  for (bool is32bit : {true, false}) {
    write(dir / ("rich" + std::to_string(n++)), sdtest::build_document(sdtest::rich_document(), is32bit).bytes);
    sdtest::FontPlan plan;
    write(font_dir / ("font" + std::to_string(n++)), sdtest::build_font(plan, is32bit));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus folder> <source root>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path source = argv[2];
  try {
    zip_seeds(fresh(root / "zip"));
    bundle_db_seeds(fresh(root / "bundle_db"));
    idstring_seeds(fresh(root / "idstring"));
    png_seeds(fresh(root / "png"));
    http_seeds(fresh(root / "http"));
    wrenxml_seeds(fresh(root / "wrenxml"));
    wrenapi_seeds(fresh(root / "wrenapi"));
    wren_seeds(fresh(root / "wren"), source / "tests/lib/wren/scripts");
    scriptdata_seeds(fresh(root / "scriptdata"), fresh(root / "font"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
