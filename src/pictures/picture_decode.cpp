/*
 * Tells a picture's format from its leading bytes and hands the bytes to that format's decoder.
 * Around that stand a size limit, a reader for the orientation in an EXIF block, and a turn of the
 * pixels by that orientation. decode_picture passes on the decoder's answer as it is and does no
 * turning itself; that takes a separate call of apply_orientation.
 */
#include "pictures/picture_decode.hpp"

#include "pictures/picture_codecs.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessalytack::pictures {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin() + at);
}

// N counts the literal's closing zero, which must not be part of a signature: "GIF87a" has N = 7
// and gives 6 bytes.
template <std::size_t N> std::array<std::uint8_t, N - 1> sig(const char (&text)[N]) {
  std::array<std::uint8_t, N - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) {
    out[i] = static_cast<std::uint8_t>(text[i]);
  }
  return out;
}

} // namespace

std::optional<RasterFormat> sniff_raster_format(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 8> png{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  static constexpr std::array<std::uint8_t, 3> jpeg{0xff, 0xd8, 0xff};
  static constexpr std::array<std::uint8_t, 4> ico{0, 0, 1, 0};
  if (starts_with(bytes, png)) {
    return RasterFormat::Png;
  }
  if (starts_with(bytes, jpeg)) {
    return RasterFormat::Jpeg;
  }
  if (starts_with(bytes, sig("GIF87a")) || starts_with(bytes, sig("GIF89a"))) {
    return RasterFormat::Gif;
  }
  // RIFF also opens other kinds of file, such as WAV sound, and bytes 4 to 7 hold a length, so the
  // name at byte 8 decides.
  if (starts_with(bytes, sig("RIFF")) && starts_with(bytes, sig("WEBP"), 8)) {
    return RasterFormat::Webp;
  }
  if (starts_with(bytes, sig("BM"))) {
    return RasterFormat::Bmp;
  }
  if (starts_with(bytes, ico)) {
    return RasterFormat::Ico;
  }
  return std::nullopt;
}

bool picture_size_allowed(std::uint64_t width, std::uint64_t height, std::uint32_t channels) {
  // The sides are tested first, which keeps the product far below the 64-bit limit. With 4
  // channels, 5000 × 5000 gives 100,000,000 bytes and fits in the 104,857,600 allowed; 8000 × 8000
  // gives 256,000,000 and is refused.
  return width <= max_picture_side && height <= max_picture_side &&
         width * height * channels <= max_picture_pixel_bytes;
}

std::optional<DecodedPicture> decode_picture(std::span<const std::uint8_t> bytes, DecodeSizeHint hint) {
  const auto format = sniff_raster_format(bytes);
  if (!format) {
    return std::nullopt;
  }
  switch (*format) {
  case RasterFormat::Png:
    return decode_png(bytes);
  case RasterFormat::Jpeg:
    return decode_jpeg(bytes, hint);
  case RasterFormat::Gif:
    return decode_gif(bytes);
  case RasterFormat::Webp:
    return decode_webp(bytes, hint);
  case RasterFormat::Bmp:
    return decode_bmp(bytes);
  case RasterFormat::Ico:
    return decode_ico(bytes);
  }
  return std::nullopt;
}

Orientation exif_orientation(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) {
    return 1;
  }
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  // Neither reader checks bounds, so each use below needs a size check before it.
  const auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1];
  };
  const auto u32 = [&](std::size_t at) -> std::uint64_t {
    return little ? (std::uint64_t{u16(at + 2)} << 16) | u16(at) : (std::uint64_t{u16(at)} << 16) | u16(at + 2);
  };
  if (u16(2) != 42) {
    return 1;
  }
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > tiff.size()) {
    return 1;
  }
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries of 12 bytes follow the 2-byte count: with ifd at 8, entry 1 starts at 8 + 2 + 12 =
    // 22.
    const std::uint64_t entry = ifd + 2 + std::uint64_t{i} * 12;
    if (entry + 12 > tiff.size()) {
      return 1;
    }
    // Tag 0x0112 (orientation), type SHORT, one value held in the entry itself.
    if (u16(entry) == 0x0112 && u16(entry + 2) == 3 && u32(entry + 4) == 1) {
      // A SHORT fills the first two of the entry's four value bytes in either byte order.
      const std::uint32_t value = u16(entry + 8);
      return value >= 1 && value <= 8 ? static_cast<Orientation>(value) : 1;
    }
  }
  return 1;
}

Raster apply_orientation(Raster raster, Orientation orientation) {
  if (orientation <= 1 || orientation > 8) {
    return raster;
  }
  // Orientations 5 to 8 exchange rows and columns. For 6, a raster 3 wide and 2 high becomes 2
  // wide and 3 high, and its pixel at x = 2, y = 1 lands at nx = 2 - 1 - 1 = 0, ny = 2.
  const bool swaps = orientation >= 5;
  const std::uint32_t w = raster.width;
  const std::uint32_t h = raster.height;
  const std::uint32_t ch = raster.channels;
  Raster out;
  out.channels = ch;
  out.width = swaps ? h : w;
  out.height = swaps ? w : h;
  out.pixels.resize(raster.pixels.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t nx = x;
      std::uint32_t ny = y;
      switch (orientation) {
      case 2:
        nx = w - 1 - x;
        break;
      case 3:
        nx = w - 1 - x;
        ny = h - 1 - y;
        break;
      case 4:
        ny = h - 1 - y;
        break;
      case 5:
        nx = y;
        ny = x;
        break;
      case 6:
        nx = h - 1 - y;
        ny = x;
        break;
      case 7:
        nx = h - 1 - y;
        ny = w - 1 - x;
        break;
      case 8:
        nx = y;
        ny = w - 1 - x;
        break;
      default:
        break;
      }
      std::memcpy(&out.pixels[(std::size_t{ny} * out.width + nx) * ch], &raster.pixels[(std::size_t{y} * w + x) * ch],
                  ch);
    }
  }
  return out;
}

} // namespace tessalytack::pictures
