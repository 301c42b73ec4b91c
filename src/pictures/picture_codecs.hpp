// The per-format decoders and the two encoders behind decode_picture and the thumbnails. Each
// decoder is handed bytes that carry its format's signature, checks the announced size with
// picture_size_allowed before it takes pixel memory, and answers nothing on any error. Pure; any
// thread.
#pragma once

#include "pictures/picture_decode.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessalytack::pictures {

[[nodiscard]] std::optional<DecodedPicture> decode_png(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<DecodedPicture> decode_jpeg(std::span<const std::uint8_t> bytes, DecodeSizeHint hint);
[[nodiscard]] std::optional<DecodedPicture> decode_gif(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<DecodedPicture> decode_webp(std::span<const std::uint8_t> bytes, DecodeSizeHint hint);
[[nodiscard]] std::optional<DecodedPicture> decode_bmp(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<DecodedPicture> decode_ico(std::span<const std::uint8_t> bytes);

// PNG with the fastest compression and adaptive row filters; JPEG at the given quality (RGB only).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_png(const Raster& raster);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_jpeg(const Raster& raster, int quality);

} // namespace tessalytack::pictures
