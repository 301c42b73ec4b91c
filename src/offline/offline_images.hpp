// One image of an article saved for offline reading: taken only when the server plainly sends
// one of five raster formats, its declared type and its bytes agree, and it stays within the
// reader and offline limits. Every refusal is just "no image": the article keeps the image's
// address instead. Any thread.
#pragma once

#include "io/limit.hpp"
#include "net/fetch_limits.hpp"
#include "url/url.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::io {
class Runtime;
}

namespace tessalytack::offline {

enum class OfflineImageKind : std::uint8_t { Png, Jpeg, Gif, Webp, Avif };

// "png", "jpg", "gif", "webp", "avif".
[[nodiscard]] std::string_view offline_image_extension(OfflineImageKind kind);
// The kind an extension names (lower case only), or none.
[[nodiscard]] std::optional<OfflineImageKind> offline_image_kind_of(std::string_view extension);
// "image/png", "image/jpeg", …
[[nodiscard]] std::string_view offline_image_media_type(OfflineImageKind kind);

// The kind a Content-Type names (before ";", trimmed, ASCII case aside; image/jpg and
// image/pjpeg count as JPEG), or none: SVG and every other type are refused.
[[nodiscard]] std::optional<OfflineImageKind> content_type_essence(std::string_view content_type);

// The kind whose signature the bytes start with. AVIF is recognised by an "avif" or "avis" brand
// in the ftyp box: the major brand, or a compatible brand within the box's declared size.
[[nodiscard]] std::optional<OfflineImageKind> sniff_image_format(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<OfflineImageKind> sniff_image_format(std::string_view bytes);

struct OfflineImage {
  std::string bytes;
  OfflineImageKind kind = OfflineImageKind::Png;
};

struct OfflineImageAnswer {
  // None: no image of the five kinds within the limits, or the deadline came first.
  std::optional<OfflineImage> image;
  bool timed_out = false;
};

using OfflineImageDone = std::move_only_function<void(OfflineImageAnswer)>;

// Fetches the image holding one of `gate`'s permits from its start to its end, all of it before
// `deadline` (a fetch still waiting for its permit then sends nothing). `done` runs once, on a
// thread of the runtime or the caller's; it is dropped uncalled when the runtime stops first.
void fetch_image_bytes(io::Runtime& runtime, const url::Url& address, const net::FetchLimits& limits, io::Limit& gate,
                       std::chrono::steady_clock::time_point deadline, OfflineImageDone done);

} // namespace tessalytack::offline
