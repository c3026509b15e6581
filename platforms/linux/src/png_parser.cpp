// The PNG parser's engine side (registration, test, factory, clean-up) and its decoding. The
// engine never deletes a parser: it calls the clean-up hook stored in the auxiliary block, so
// the loader frees what it allocated with its own allocator.
#include "png_parser.h"

#include <cxxabi.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "elf_utils.h"
#include "host_symbols.h"
#include "libcxxstring.h"
#include "png_interlaced16.h"
#include "util/logging.h"

namespace mox {

namespace {

using register_fn = void (*)(const libcxxstring* name, bool (*test)(void*),
                             dsl::ImageParser* (*factory)());
using is_type_fn = bool (*)(const void* self, unsigned int id);
using type_id_fn = unsigned int (*)(const void* self);

constexpr const char* kRegisterSymbol = host_symbols::kRegisterParser;
constexpr const char* kIsTypeSymbol = host_symbols::kImageIsType;
constexpr const char* kTypeIdSymbol = host_symbols::kImageTypeId;
constexpr size_t kAuxBlockSize = 32;
constexpr size_t kCleanupOffset = 16;
constexpr size_t kSignatureSize = 8;
constexpr uint32_t kPngFormatBGRA = 19;  // colour, alpha, BGR order, 8 bits
// A texture's decoded pixels, at most: far above any texture a game ships, and it keeps every
// size the engine derives from the sides (row stride, whole image) within its 32-bit integers.
constexpr uint64_t kMaxDecodedBytes = uint64_t{256} << 20;
constexpr uint64_t kDeflateMaxRatio = 1032;
// What stands in for a PNG that cannot be decoded: small, opaque, magenta.
constexpr int32_t kPlaceholderSide = 8;
constexpr uint8_t kPlaceholderPixel[4] = {0xFF, 0x00, 0xFF, 0xFF};
static_assert(PNG_FORMAT_BGRA == kPngFormatBGRA, "libpng's BGRA format value");

register_fn host_register = nullptr;

// libpng's simplified-API record, freed on every path out.
struct PngImage {
  png_image image;
  PngImage() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

// Whether `size` bytes of PNG can hold a width x height image that the engine can take: no
// more than kMaxDecodedBytes of BGRA, and enough bytes for the image's rows at one bit a pixel
// under deflate's greatest ratio. A header is cheap to forge, so this is decided before
// anything is allocated for the image. The sides need no bound of their own: PNG keeps them
// below 2^31, as the engine's format record does, and libpng refuses more than a million.
bool size_is_plausible(uint32_t width, uint32_t height, uint64_t size, std::string& reason) {
  const std::string declared =
      "declares " + std::to_string(width) + "x" + std::to_string(height) + " pixels";
  if (uint64_t{width} * height * 4 > kMaxDecodedBytes) {
    reason = declared + ", more than " + std::to_string(kMaxDecodedBytes >> 20) +
             " MiB decoded";
    return false;
  }
  const uint64_t least_rows = uint64_t{height} * (1 + (uint64_t{width} + 7) / 8);
  if (size < least_rows / kDeflateMaxRatio) {
    reason = declared + ", more than its " + std::to_string(size) + " bytes can hold";
    return false;
  }
  return true;
}

// The archive's name, a string in the engine's own layout: the short form keeps its count
// times two in its first byte and its characters after it; the long form (bit 0 set) keeps
// count and buffer in its second and third words.
std::string archive_name(const void* archive) {
  constexpr size_t kShortCapacity = 22;
  constexpr uint64_t kLongestName = 4096;
  const auto* field = static_cast<const unsigned char*>(archive) + host_archive::kNameOffset;
  std::string name;
  if ((field[0] & 1) == 0) {
    const size_t length = field[0] >> 1;
    if (length <= kShortCapacity) name.assign(reinterpret_cast<const char*>(field + 1), length);
  } else {
    uint64_t length;
    const char* data;
    std::memcpy(&length, field + 8, sizeof length);
    std::memcpy(&data, field + 16, sizeof data);
    if (data != nullptr && length <= kLongestName) name.assign(data, length);
  }
  return name.empty() ? "an unnamed texture" : name;
}

// The engine's archive must fit the room reserved for it: a probe archive is built in a larger
// buffer and the bytes past the room must stay as they were.
bool host_archive_fits() {
  constexpr unsigned char kPattern = 0xA5;
  constexpr size_t kGuard = 128;
  alignas(8) unsigned char probe[host_archive::kArchiveSize + kGuard];
  std::memset(probe, kPattern, sizeof probe);
  host_archive::construct(probe, libcxxstring(""), nullptr, 0, 0);
  bool fits = true;
  for (size_t i = host_archive::kArchiveSize; i < sizeof probe; ++i) fits = fits && probe[i] == kPattern;
  host_archive::destroy(probe);
  return fits;
}

}  // namespace

PNGParser::PNGParser()
    : archive_(libcxxstring(""), nullptr, 0, 0), aux_block_(kAuxBlockSize, 0), format_{} {
  void (*hook)(void*) = &PNGParser::cleanup;
  std::memcpy(aux_block_.data() + kCleanupOffset, &hook, sizeof hook);
  aux_ = aux_block_.data();
}

PNGParser::~PNGParser() {
  VLD_FATAL("PNGParser destroyed through its destructor");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
void PNGParser::check_layout() {
  static_assert(sizeof(PNGParser) == 232, "the engine's parser object is 232 bytes");
  static_assert(offsetof(PNGParser, aux_) == 8, "auxiliary block pointer at 8");
  static_assert(offsetof(PNGParser, archive_) == 16, "archive at 16");
  static_assert(offsetof(PNGParser, aux_block_) == 152, "auxiliary block storage at 152");
  static_assert(offsetof(PNGParser, image_buffer_) == 176, "pixels at 176");
  static_assert(offsetof(PNGParser, format_) == 200, "format record at 200");
  static_assert(sizeof(Format) == 32, "format record is 32 bytes");
}
#pragma GCC diagnostic pop

bool PNGParser::can_parse_png(void* archive) {
  if (host_archive::size_of(archive) <= kSignatureSize) return false;
  const int64_t position = host_archive::position_of(archive);
  uint8_t signature[kSignatureSize];
  host_archive::checked_read_raw(archive, signature, sizeof signature);
  host_archive::set_position(archive, position);
  return png_sig_cmp(signature, 0, sizeof signature) == 0;
}

dsl::ImageParser* PNGParser::create_parser() {
  static const bool fits = host_archive_fits();
  if (!fits) {
    VLD_FATAL("[PNGParser] the engine's archive is larger than the room reserved for it");
  }
  void* memory = ::operator new(sizeof(PNGParser));
  return new (memory) PNGParser();
}

void PNGParser::cleanup(void* aux_word) {
  if (reinterpret_cast<uintptr_t>(aux_word) == 8 || aux_word == nullptr) return;
  auto* parser = reinterpret_cast<PNGParser*>(static_cast<unsigned char*>(aux_word) - 8);
  parser->destroy_members();
  ::operator delete(static_cast<void*>(parser));
}

// Everything the destructor would end, in the engine's order: pixels, auxiliary block, then
// the archive through the engine's destructor.
void PNGParser::destroy_members() {
  image_buffer_.~vector();
  aux_block_.~vector();
  archive_.~Archive();
}

// The engine's parser interface has no error result for open, and an exception would take the
// game down: a PNG that cannot be decoded is logged and replaced by a placeholder.
void PNGParser::open() {
  std::string reason;
  try {
    if (decode(reason)) return;
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Nothing below runs Lua, so this can only be the engine's archive failing its read.
    reason = "the engine could not read its archive";
  }
  VLD_LOG(vldhook::Logging::LT_ERROR, "[PNGParser] cannot decode " << archive_name(archive_.raw())
                                          << ": " << reason << "; a placeholder stands in for it");
  use_placeholder();
}

bool PNGParser::decode(std::string& reason) {
  const uint64_t size = host_archive::size_of(archive_.raw());
  std::vector<uint8_t> data(size);
  host_archive::set_position(archive_.raw(), 0);
  if (size != 0) archive_.checked_read_raw(data.data(), size);

  PngImage png;
  png_image& image = png.image;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    reason = image.message;
    return false;
  }
  if (!size_is_plausible(image.width, image.height, size, reason)) return false;
  image.format = kPngFormatBGRA;
  const size_t stride = static_cast<size_t>(image.width) * 4;
  std::vector<uint8_t> pixels(stride * image.height);
  if (is_interlaced_16bit(data.data(), data.size())) {
    if (!read_interlaced_16bit(data.data(), data.size(), pixels.data(), image.width,
                               image.height, reason))
      return false;
  } else if (!png_image_finish_read(&image, nullptr, pixels.data(),
                                    static_cast<png_int_32>(stride), nullptr)) {
    reason = image.message;
    return false;
  }
  image_buffer_.swap(pixels);
  format_ = Format{};
  format_.pixel_format = kBGRA8;
  format_.width = static_cast<int32_t>(image.width);
  format_.height = static_cast<int32_t>(image.height);
  return true;
}

// A parser opened again keeps the size it reported before, which the engine may hold on to.
void PNGParser::use_placeholder() {
  if (format_.pixel_format != kBGRA8 || format_.width <= 0 || format_.height <= 0) {
    format_ = Format{};
    format_.pixel_format = kBGRA8;
    format_.width = kPlaceholderSide;
    format_.height = kPlaceholderSide;
  }
  const size_t pixels = static_cast<size_t>(format_.width) * format_.height;
  try {
    image_buffer_.resize(pixels * sizeof kPlaceholderPixel);
  } catch (const std::bad_alloc&) {
    VLD_FATAL("[PNGParser] out of memory for a placeholder texture");
  }
  for (size_t i = 0; i < pixels; ++i)
    std::memcpy(image_buffer_.data() + i * sizeof kPlaceholderPixel, kPlaceholderPixel,
                sizeof kPlaceholderPixel);
}

void PNGParser::close() { std::vector<uint8_t>().swap(image_buffer_); }

void PNGParser::produce(uint8_t* destination, uint8_t*, const Format& format) const {
  if (format.pixel_format != kBGRA8) {
    VLD_FATAL("[PNGLoader] Invalid pixel format " << format.pixel_format);
  }
  if (format.width != format_.width || format.height != format_.height) {
    vldhook::Logging::StopRule rule;  // standard output only: no line in the log
    rule.logged = false;
    rule.echo = stdout;
    vldhook::Logging::fatal_stop(__FILE__, __LINE__, "[PNGLoader] Image format mismatch", rule);
  }
  const size_t data_size = static_cast<size_t>(format_.width) * 4 * format_.height;
  if (image_buffer_.size() != data_size) {
    VLD_FATAL("[PNGLoader] check failed: (int)image_buffer.size() == data_size");
  }
  std::memcpy(destination, image_buffer_.data(), data_size);
}

void init_png_parser() {
  host_register = reinterpret_cast<register_fn>(elf_utils::find_sym(kRegisterSymbol));
  if (host_register == nullptr)
    VLD_LOG(vldhook::Logging::LT_WARN, "PNG parser: the engine's parser registry was not found");
}

void install_png_parser() {
  if (host_register == nullptr) return;
  const libcxxstring name("png");
  host_register(&name, &PNGParser::can_parse_png, &PNGParser::create_parser);
}

}  // namespace mox

namespace dsl {

bool ImageParser::is_type(unsigned int id) const {
  static const auto host = reinterpret_cast<mox::is_type_fn>(
      mox::elf_utils::find_sym(mox::kIsTypeSymbol));
  return host(this, id);
}

unsigned int ImageParser::type_id() const {
  static const auto host = reinterpret_cast<mox::type_id_fn>(
      mox::elf_utils::find_sym(mox::kTypeIdSymbol));
  return host(this);
}

}  // namespace dsl
