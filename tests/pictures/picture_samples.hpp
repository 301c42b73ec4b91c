// Small pictures of every format the thumbnails read, made in memory so the tests say exactly
// what each picture holds: sizes, colours, alpha, orientation and the odd headers of hostile files.
#pragma once

#include "pictures/picture_decode.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace tessalytack::testing {

using Bytes = std::vector<std::uint8_t>;
using pictures::Raster;

// A picture whose every pixel is `pixel(x, y)` (3 or 4 bytes, as `channels` says).
Raster raster_of(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                 const std::function<void(std::uint32_t x, std::uint32_t y, std::uint8_t* pixel)>& pixel);
Raster solid(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint8_t r, std::uint8_t g,
             std::uint8_t b, std::uint8_t a = 255);

Bytes png_of(const Raster& raster);
// A JPEG with an EXIF block saying `orientation` when it is not 1.
Bytes jpeg_of(const Raster& raster, std::uint8_t orientation = 1);
// One frame per raster (RGB), each a palette of its own first colours; the first frame shows first.
Bytes gif_of(const std::vector<Raster>& frames);
// A GIF whose logical screen claims width × height, holding one 1 × 1 frame.
Bytes gif_claiming(std::uint16_t width, std::uint16_t height);
Bytes webp_of(const Raster& raster);
// A lossless animation of RGB frames of one size, 100 ms each; the first frame shows first.
Bytes webp_animation_of(const std::vector<Raster>& frames);
// An uncompressed 24-bit (RGB) or 32-bit (RGBA) bitmap.
Bytes bmp_of(const Raster& raster);

struct IconEntry {
  Bytes data;             // PNG bytes, or a bitmap as bmp_of writes it (its file header is dropped)
  std::uint8_t width = 0; // as the directory states it; 0 means 256
  std::uint8_t height = 0;
  std::uint16_t bits = 32;
};
Bytes ico_of(const std::vector<IconEntry>& entries);

// A PNG claiming width × height of grey pixels whose rows (all zero) compress to almost nothing.
Bytes png_bomb(std::uint32_t width, std::uint32_t height);
// A JPEG whose frame header claims width × height.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height);

} // namespace tessalytack::testing
