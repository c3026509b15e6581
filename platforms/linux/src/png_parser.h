// The PNG texture parser: an image parser of the engine's kind, registered under "png", that
// decodes an archive holding a PNG into 8-bit BGRA pixels with libpng (its simplified interface,
// and its classic one for 16-bit interlaced files).
// The engine creates, drives and destroys it, so its layout and slot order are the engine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_archive.h"

namespace dsl {

// The engine's image parser as the loader declares it: virtual slots in the engine's order.
// Slots 2 and 3 run the engine's own is_type and type_id.
class __attribute__((visibility("hidden"))) ImageParser {
 public:
  // Pixel format 11: 8-bit blue, green, red, alpha; rows top to bottom, no padding.
  static constexpr int32_t kBGRA8 = 11;
  struct Format {
    int32_t pixel_format;
    int32_t width;
    int32_t height;
    uint8_t reserved[20];
  };

  virtual ~ImageParser() = default;                  // slots 0, 1
  // Forwards to the engine's ImageParser::is_type.
  virtual bool is_type(unsigned int id) const;        // 2
  // Forwards to the engine's ImageParser::type_id.
  virtual unsigned int type_id() const;               // 3
  virtual void open() = 0;                            // 4
  virtual void close() = 0;                           // 5
  virtual bool dynamic() const = 0;                   // 6
  virtual void format(Format& out) const = 0;         // 7
  virtual int mip_levels() const = 0;                 // 8
  virtual int slices() const = 0;                     // 9
  virtual void set_slice(int slice) = 0;              // 10
  virtual bool srgb() const = 0;                      // 11
  virtual void produce(uint8_t* destination, uint8_t* second,
                       const Format& format) const = 0;  // 12

 protected:
  ImageParser() = default;
  void* aux_ = nullptr;  // byte 8: the auxiliary block, clean-up hook at its byte 16
};

}  // namespace dsl

namespace mox {

// 232 bytes: virtual table, auxiliary-block pointer, embedded engine archive (16), auxiliary
// block storage (152), pixels (176), format record (200).
class __attribute__((visibility("hidden"))) PNGParser final : public dsl::ImageParser {
 public:
  // Parsers end through cleanup only; reaching a destructor ends the process.
  ~PNGParser() override;

  void open() override;
  void close() override;
  bool dynamic() const override { return false; }
  void format(Format& out) const override { out = format_; }
  int mip_levels() const override { return 1; }
  int slices() const override { return 1; }
  void set_slice(int) override {}
  bool srgb() const override { return true; }
  void produce(uint8_t* destination, uint8_t* second, const Format& format) const override;

  // The engine's test: whether the archive (more than 8 bytes) starts with the PNG signature.
  // The archive's read position is left where it was.
  static bool can_parse_png(void* archive);
  // The engine's factory: a new parser with an empty archive, not open.
  static dsl::ImageParser* create_parser();
  // The engine's clean-up hook: destroys the parser whose byte 8 is at `aux_word`.
  static void cleanup(void* aux_word);

  // Holds the layout checks: a member, so the private fields can be named.
  static void check_layout();

 private:
  PNGParser();
  void destroy_members();
  // Decodes the archive into the pixels and the format record; false with the reason when the
  // PNG cannot be read or declares a size it cannot hold. Allocation failures throw.
  bool decode(std::string& reason);
  // Pixels and format of the placeholder texture.
  void use_placeholder();

  dsl::Archive archive_;                                           // 16
  std::vector<uint8_t> aux_block_;                                 // 152
  std::vector<uint8_t> image_buffer_;                              // 176
  Format format_;                                                  // 200
};

// Resolves the engine's parser registration and archive functions (at hook installation).
void init_png_parser();
// Registers the parser as "png" with the engine; once per process, from the first Lua state.
void install_png_parser();

}  // namespace mox
