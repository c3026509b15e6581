// The engine's image parsers: dsl::ImageParser (virtual slots in the engine's order), the
// registry of parsers by name (dsl::GeneralImageParser), and the texture loader that finds the
// parser for an archive, drives it and destroys it through its clean-up hook.
#pragma once

#include <cstdint>
#include <string>

#include "archive.h"

namespace dsl {

class ImageParser {
 public:
  // Pixel format 11: 8-bit blue, green, red, alpha; rows top to bottom, no padding.
  static constexpr int kBGRA8 = 11;
  struct Format {
    int pixel_format = 0;
    int width = 0;
    int height = 0;
    unsigned char reserved[20] = {};
  };
  // The auxiliary block a parser points to at byte 8: a kind id, and the hook that destroys the
  // parser, called with the address of the parser's word at byte 8.
  struct Aux {
    std::uint32_t kind = 0;
    unsigned char reserved_a[12] = {};
    void (*cleanup)(void* aux_word) = nullptr;  // 16
    unsigned char reserved_b[8] = {};
  };
  static constexpr std::size_t kArchiveOffset = 16;

  virtual ~ImageParser();                                         // slots 0, 1
  __attribute__((noinline)) virtual bool is_type(unsigned int id) const;  // 2
  __attribute__((noinline)) virtual unsigned int type_id() const;        // 3
  virtual void open() = 0;                                        // 4
  virtual void close() = 0;                                       // 5
  virtual bool dynamic() const = 0;                               // 6
  virtual void format(Format& out) const = 0;                     // 7
  virtual int mip_levels() const = 0;                             // 8
  virtual int slices() const = 0;                                 // 9
  virtual void set_slice(int slice) = 0;                          // 10
  virtual bool srgb() const = 0;                                  // 11
  // Writes the pixels of `format` into `destination`; `second` is for formats with a second
  // plane.
  virtual void produce(unsigned char* destination, unsigned char* second,
                       const Format& format) const = 0;            // 12

  // The archive the parser decodes, placed by the texture loader before open.
  Archive* archive() {
    return reinterpret_cast<Archive*>(reinterpret_cast<unsigned char*>(this) + kArchiveOffset);
  }

 protected:
  ImageParser() = default;
  Aux* aux_ = nullptr;                                       // 8
  alignas(8) unsigned char archive_[Archive::kMaxSize] = {};  // 16
};

class GeneralImageParser {
 public:
  using Test = bool (*)(Archive&);
  using Factory = ImageParser* (*)();
  // Adds a parser after those registered before; a later parser of the same name replaces it.
  __attribute__((noinline)) static void register_parser(const std::string& name, Test test,
                                                         Factory factory);
};

}  // namespace dsl

namespace engine {

struct Texture {
  std::string parser;  // the name of the parser that took it
  int width = 0, height = 0, mips = 0, slices = 0;
  bool srgb = false;
  std::string pixels;  // BGRA, width * height * 4 bytes
};

// Registers the engine's own parsers; called once at start.
void register_builtin_parsers();

// Decodes `archive` with the first registered parser whose test takes it. Throws
// std::runtime_error when none does, or when a test moved the archive's read position.
Texture load_texture(dsl::Archive&& archive);

}  // namespace engine
