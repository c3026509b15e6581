// Decoding of 16-bit interlaced PNGs with libpng's classic reading interface. The simplified
// interface of the libpng build the loader runs with puts up to half the pixels of such files
// in the wrong place; this reader asks for the same conversions it makes for other files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mox {

// Whether a PNG that libpng's simplified interface has begun to read is 16-bit and interlaced
// (its header is then known to be sound).
bool is_interlaced_16bit(const uint8_t* png, size_t size);

// Decodes `png` into `bgra` (width x height x 4 bytes, rows top to bottom) as the simplified
// interface decodes a non-interlaced file into 8-bit BGRA: samples taken as linear unless the
// file says otherwise, converted to sRGB and scaled to 8 bits. False with libpng's reason.
bool read_interlaced_16bit(const uint8_t* png, size_t size, uint8_t* bgra, uint32_t width,
                           uint32_t height, std::string& reason);

}  // namespace mox
