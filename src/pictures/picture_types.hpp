// The kinds and stored formats of the pictures the interface shows beside bookmarks and posts.
#pragma once

#include <string_view>

namespace tessalytack::pictures {

// Icon: a bookmark's favicon, a feed's icon. Preview: a bookmark's image, a post's picture.
enum class PictureKind { Icon, Preview };

// In the order lookups prefer them.
enum class PictureFormat { Jpeg, Png, Svg };

[[nodiscard]] constexpr std::string_view picture_kind_text(PictureKind kind) {
  return kind == PictureKind::Icon ? "Icon" : "Preview";
}

// The file ending of a stored picture of that format.
[[nodiscard]] constexpr std::string_view picture_format_ending(PictureFormat format) {
  switch (format) {
  case PictureFormat::Jpeg:
    return "jpg";
  case PictureFormat::Png:
    return "png";
  case PictureFormat::Svg:
    return "svg";
  }
  return "png";
}

[[nodiscard]] constexpr std::string_view picture_content_type(PictureFormat format) {
  switch (format) {
  case PictureFormat::Jpeg:
    return "image/jpeg";
  case PictureFormat::Png:
    return "image/png";
  case PictureFormat::Svg:
    return "image/svg+xml";
  }
  return "image/png";
}

} // namespace tessalytack::pictures
