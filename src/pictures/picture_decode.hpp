// Decoding downloaded pictures into 8-bit pixels. Pictures come from anywhere, so the format is
// told by our own look at the leading bytes (never by a library's guess, an address or a media
// type), the size the header announces is checked against fixed limits before any pixel memory is
// taken, and only the first frame of an animation is read. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessalytack::pictures {

enum class RasterFormat { Png, Jpeg, Gif, Webp, Bmp, Ico };

// The format whose signature the bytes start with, or none.
[[nodiscard]] std::optional<RasterFormat> sniff_raster_format(std::span<const std::uint8_t> bytes);

inline constexpr std::uint32_t max_picture_side = 8000;
inline constexpr std::uint64_t max_picture_pixel_bytes = 100ull * 1024 * 1024;

// Width and height within max_picture_side and width × height × channels within
// max_picture_pixel_bytes.
[[nodiscard]] bool picture_size_allowed(std::uint64_t width, std::uint64_t height, std::uint32_t channels);

// Rows top to bottom, pixels left to right, `channels` bytes each: 3 (RGB) or 4 (RGBA, not
// premultiplied).
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] bool has_alpha() const { return channels == 4; }
};

// The EXIF orientation, 1 (upright) to 8.
using Orientation = std::uint8_t;

struct DecodedPicture {
  Raster raster;
  // The full size the file announces, which a JPEG or WebP decoded at a reduced scale is smaller
  // than.
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;
  Orientation orientation = 1;
};

// Asked with the full size and orientation before the pixels are decoded: the least width and
// height (as stored, before turning) the caller will use, so that a JPEG or a still WebP can be
// decoded at a fraction of its size. Answering the full size decodes it whole.
struct DecodeSizeHint {
  std::uint32_t (*least_scale_eighths)(std::uint32_t width, std::uint32_t height, Orientation orientation) = nullptr;
};

// Nothing for an unknown format, broken or truncated data, or a picture beyond the limits.
[[nodiscard]] std::optional<DecodedPicture> decode_picture(std::span<const std::uint8_t> bytes,
                                                           DecodeSizeHint hint = {});

// The orientation in an EXIF block (starting at the TIFF header "II*\0" or "MM\0*"), 1 when it
// holds none.
[[nodiscard]] Orientation exif_orientation(std::span<const std::uint8_t> tiff);

// Turns the raster upright by the orientation.
[[nodiscard]] Raster apply_orientation(Raster raster, Orientation orientation);

} // namespace tessalytack::pictures
