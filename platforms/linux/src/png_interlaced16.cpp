// libpng's classic interface reports errors by longjmp, so every libpng call is made from one
// function whose frame holds nothing with a destructor, and the buffers it fills belong to the
// caller. Warnings are dropped, as the simplified interface drops them.
#include "png_interlaced16.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace mox {

namespace {

constexpr size_t kBitDepthOffset = 24;   // signature, IHDR length and type, width, height
constexpr size_t kInterlaceOffset = 28;  // then colour type, compression, filter, interlace
constexpr size_t kErrorRoom = 128;

// The file in memory and the first error libpng raised while reading it.
struct Source {
  const uint8_t* data;
  size_t size;
  size_t at;
  char error[kErrorRoom];
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->size - source->at) png_error(png, "Read beyond end of data");
  std::memcpy(out, source->data + source->at, length);
  source->at += length;
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(source->error, kErrorRoom, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The conversions of libpng's simplified interface for a 16-bit file read into 8-bit BGRA:
// tRNS and grey expanded to RGBA, the file's gamma (linear when it gives none) taken to sRGB,
// samples scaled (not cut) to 8 bits, opaque alpha added, BGR order.
void ask_for_bgra8(png_structp png, png_infop info) {
  const png_byte colour = png_get_color_type(png, info);
  png_set_expand(png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_GAMMA_LINEAR);
  png_set_scale_16(png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(png, info, PNG_INFO_tRNS) == 0)
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
}

// Every libpng call of a read; `rows` points into the caller's pixels.
bool run_read(Source& source, png_bytepp rows, uint32_t width, uint32_t height) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, &on_error, &on_warning);
  if (png == nullptr) {
    std::strcpy(source.error, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    if (info == nullptr) std::strcpy(source.error, "out of memory");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // The declared size was checked against what the loader accepts before this read began.
  png_set_user_limits(png, width, height);
  png_set_read_fn(png, &source, &read_bytes);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height)
    png_error(png, "header changed between reads");
  ask_for_bgra8(png, info);
  if (png_get_rowbytes(png, info) != size_t{width} * 4) png_error(png, "unexpected row size");
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool is_interlaced_16bit(const uint8_t* png, size_t size) {
  return size > kInterlaceOffset && png[kBitDepthOffset] == 16 && png[kInterlaceOffset] == 1;
}

bool read_interlaced_16bit(const uint8_t* png, size_t size, uint8_t* bgra, uint32_t width,
                           uint32_t height, std::string& reason) {
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = bgra + size_t{y} * width * 4;
  Source source{png, size, 0, {}};
  if (run_read(source, rows.data(), width, height)) return true;
  reason = source.error;
  return false;
}

}  // namespace mox
