// Turning the bytes of a downloaded picture into what the picture cache stores: a small PNG or
// JPEG, or for an icon the unchanged text of an SVG that passes a few plain text rules (the text
// is searched, never parsed). Pure; any thread, though it is worth calling off the io threads.
#pragma once

#include "pictures/picture_decode.hpp"
#include "pictures/picture_types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::pictures {

inline constexpr std::size_t max_svg_icon_bytes = 65536;
inline constexpr std::size_t svg_start_window = 4096;
inline constexpr std::uint32_t icon_side = 96;
inline constexpr std::uint32_t preview_width = 640;
inline constexpr int thumbnail_jpeg_quality = 80;

struct Thumbnail {
  std::vector<std::uint8_t> bytes;
  PictureFormat format = PictureFormat::Png;
};

// Icons answer PNG or SVG, previews JPEG or PNG; nothing for anything that is not a picture we
// read, breaks a limit or an SVG rule, or fails to encode.
[[nodiscard]] std::optional<Thumbnail> make_thumbnail(std::span<const std::uint8_t> bytes, PictureKind kind);

// Triangle-filtered resampling to exactly width × height (both at least 1).
[[nodiscard]] Raster resize_raster(const Raster& raster, std::uint32_t width, std::uint32_t height);

} // namespace tessalytack::pictures
