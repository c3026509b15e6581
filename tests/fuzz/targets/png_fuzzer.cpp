// Fuzz target of the PNG texture parser's test-and-decode path, driven as the engine drives
// it: the test on an archive of the input, then a parser from the factory with the archive
// moved into its slot, open, format, produce, a second open, and the clean-up hook. The
// engine's archive is replaced by one of the same layout over memory (fake_host_archive.cpp).
// The oracle: the test says exactly whether the signature is there and leaves the position;
// open never throws or ends the process; the format is BGRA with sides of at least 1 and at
// most 256 MiB of pixels, which produce fills; a PNG that libpng cannot even begin to read gives the 8x8 placeholder; a
// second open keeps the size.
#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_host_archive.h"
#include "fuzz_support.h"
#include "host_archive.h"
#include "png_parser.h"

namespace {

constexpr size_t kSlotOffset = 16;  // the archive inside the parser object

struct ArchiveRoom {
  alignas(8) unsigned char bytes[mox::host_archive::kArchiveSize];
};

void check_format(const dsl::ImageParser::Format& format) {
  if (format.pixel_format != dsl::ImageParser::kBGRA8) moxfuzz::fail("format is not BGRA");
  constexpr uint64_t kMostBytes = uint64_t{256} << 20;
  if (format.width < 1 || format.height < 1 ||
      uint64_t(format.width) * uint64_t(format.height) * 4 > kMostBytes)
    moxfuzz::fail("format has an impossible size");
}

bool libpng_begins(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  const bool begun = png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) != 0;
  png_image_free(&image);
  return begun;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  moxfuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  moxfuzz::FakeStore store{std::string(reinterpret_cast<const char*>(data), size)};
  const mox::libcxxstring name("fuzz/texture");

  ArchiveRoom probe;
  mox::host_archive::construct(probe.bytes, name, &store, 0, static_cast<int64_t>(size));
  // The engine's texture loader tests a fresh archive, at position 0.
  const bool taken = mox::PNGParser::can_parse_png(probe.bytes);
  if (mox::host_archive::position_of(probe.bytes) != 0)
    moxfuzz::fail("the test moved the archive's position");
  const bool signature = size > 8 && png_sig_cmp(data, 0, 8) == 0;
  if (taken != signature) moxfuzz::fail("the test misjudged the signature");
  mox::host_archive::destroy(probe.bytes);
  if (!taken) return 0;

  dsl::ImageParser* parser = mox::PNGParser::create_parser();
  void* slot = reinterpret_cast<unsigned char*>(parser) + kSlotOffset;
  mox::host_archive::destroy(slot);
  mox::host_archive::construct(slot, name, &store, 0, static_cast<int64_t>(size));

  parser->open();
  dsl::ImageParser::Format format{};
  parser->format(format);
  check_format(format);
  std::vector<uint8_t> pixels(static_cast<size_t>(format.width) * format.height * 4);
  parser->produce(pixels.data(), nullptr, format);
  if (!libpng_begins(store.bytes)) {
    if (format.width != 8 || format.height != 8) moxfuzz::fail("no placeholder for a broken PNG");
    for (size_t i = 0; i < pixels.size(); i += 4)
      if (pixels[i] != 0xFF || pixels[i + 1] != 0 || pixels[i + 2] != 0xFF || pixels[i + 3] != 0xFF)
        moxfuzz::fail("the placeholder is not magenta");
  }
  parser->close();

  // Opened again, from the start of its archive: the engine may hold on to the first size.
  mox::host_archive::set_position(slot, 0);
  parser->open();
  dsl::ImageParser::Format again{};
  parser->format(again);
  if (again.width != format.width || again.height != format.height)
    moxfuzz::fail("a second open changed the size");
  parser->produce(pixels.data(), nullptr, again);
  parser->close();

  mox::PNGParser::cleanup(reinterpret_cast<unsigned char*>(parser) + 8);
  return 0;
}
