#include "pictures/thumbnail.hpp"

#include "db/utf8.hpp"
#include "pictures/picture_codecs.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace tessalytack::pictures {

namespace {

// The code point at `at` and its length, for text already known to be valid UTF-8.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) {
    return {b, 1};
  }
  const std::size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  char32_t c = b & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  }
  return {c, length};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

enum class SvgVerdict { Keep, Refuse, TryRaster };

// The SVG text rules: markup may come before the svg element only as comments, a document type
// or processing instructions; scripts and entity declarations refuse the text; the element must
// start early and be closed.
SvgVerdict judge_svg_icon(std::string_view text) {
  if (!db::is_valid_utf8(text)) {
    return SvgVerdict::TryRaster;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [c, length] = code_point_at(text, at);
    if (c != 0xfeff) {
      break;
    }
    at += length;
  }
  while (at < text.size()) {
    const auto [c, length] = code_point_at(text, at);
    if (!is_unicode_space(c)) {
      break;
    }
    at += length;
  }
  if (at >= text.size() || text[at] != '<') {
    return SvgVerdict::TryRaster;
  }
  std::string lowered(text.substr(at));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::size_t window = std::min(lowered.size(), svg_start_window);
  // End the window on a character boundary.
  while (window < lowered.size() && (static_cast<unsigned char>(lowered[window]) & 0xc0) == 0x80) {
    --window;
  }
  const std::size_t svg = std::string_view(lowered).substr(0, window).find("<svg");
  if (svg == std::string_view::npos) {
    return SvgVerdict::TryRaster;
  }
  for (std::size_t lt = lowered.find('<'); lt < svg; lt = lowered.find('<', lt + 1)) {
    const char next = lowered[lt + 1];
    if (next != '!' && next != '?') {
      return SvgVerdict::TryRaster;
    }
  }
  if (lowered.find("<script") != std::string::npos || lowered.find("<!entity") != std::string::npos) {
    return SvgVerdict::TryRaster;
  }
  if (lowered.find("</svg>") == std::string::npos) {
    return SvgVerdict::TryRaster;
  }
  return text.size() > max_svg_icon_bytes ? SvgVerdict::Refuse : SvgVerdict::Keep;
}

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Within 96 × 96, keeping the aspect ratio; unchanged when it already fits.
Size icon_size(std::uint32_t width, std::uint32_t height) {
  if (width <= icon_side && height <= icon_side) {
    return {width, height};
  }
  const double scale = std::min(double(icon_side) / width, double(icon_side) / height);
  return {std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(width * scale))),
          std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(height * scale)))};
}

// A preview keeps at most twice its width in height (the top part) and at most 640 in width.
Size preview_crop(std::uint32_t width, std::uint32_t height) {
  return {width, static_cast<std::uint32_t>(std::min<std::uint64_t>(height, 2ull * width))};
}

Size preview_size(std::uint32_t width, std::uint32_t height) {
  const Size crop = preview_crop(width, height);
  if (crop.width <= preview_width) {
    return crop;
  }
  const std::uint64_t scaled = (std::uint64_t{crop.height} * preview_width + crop.width / 2) / crop.width;
  return {preview_width, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, scaled))};
}

Size upright(std::uint32_t width, std::uint32_t height, Orientation orientation) {
  return orientation >= 5 ? Size{height, width} : Size{width, height};
}

// The least eighth of the stored size whose decoded rows still hold the target's pixels.
std::uint32_t eighths_for(Size full, Size needed_full_crop, Size target) {
  for (std::uint32_t e = 1; e < 8; ++e) {
    const std::uint64_t w = (std::uint64_t{full.width} * e + 7) / 8;
    const std::uint64_t h = (std::uint64_t{needed_full_crop.height} * e + 7) / 8;
    if (w >= target.width && h >= target.height) {
      return e;
    }
  }
  return 8;
}

std::uint32_t icon_eighths(std::uint32_t width, std::uint32_t height, Orientation orientation) {
  const Size full = upright(width, height, orientation);
  return eighths_for(full, full, icon_size(full.width, full.height));
}

std::uint32_t preview_eighths(std::uint32_t width, std::uint32_t height, Orientation orientation) {
  const Size full = upright(width, height, orientation);
  return eighths_for(full, preview_crop(full.width, full.height), preview_size(full.width, full.height));
}

// Weights of a triangle filter widened by the scale when shrinking, one list per output index.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights; // count[i] entries per output index, back to back
};

Taps triangle_taps(std::uint32_t in, std::uint32_t out) {
  Taps taps;
  taps.first.resize(out);
  taps.count.resize(out);
  const double ratio = double(in) / out;
  const double spread = std::max(ratio, 1.0);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(centre - spread));
    const auto right = static_cast<std::int64_t>(std::ceil(centre + spread));
    const std::uint32_t from = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, in - 1));
    const std::uint32_t to = static_cast<std::uint32_t>(std::clamp<std::int64_t>(right, from + 1, in));
    const std::size_t start = taps.weights.size();
    double sum = 0;
    for (std::uint32_t k = from; k < to; ++k) {
      const double w = std::max(0.0, 1.0 - std::abs((k + 0.5 - centre) / spread));
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {
      // Cannot happen for a centre inside the row, but an even spread keeps it defined.
      for (std::size_t k = start; k < taps.weights.size(); ++k) {
        taps.weights[k] = 1.0f;
      }
      sum = double(to - from);
    }
    for (std::size_t k = start; k < taps.weights.size(); ++k) {
      taps.weights[k] = static_cast<float>(taps.weights[k] / sum);
    }
    taps.first[i] = from;
    taps.count[i] = to - from;
  }
  return taps;
}

// Rounded half away from zero, as lround, without its call: the sums are never far below zero.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

Raster crop_top(Raster raster, std::uint32_t height) {
  if (height < raster.height) {
    raster.pixels.resize(std::size_t{raster.width} * height * raster.channels);
    raster.height = height;
  }
  return raster;
}

Raster without_alpha(Raster raster) {
  if (!raster.has_alpha()) {
    return raster;
  }
  Raster out{raster.width, raster.height, 3, {}};
  out.pixels.resize(std::size_t{raster.width} * raster.height * 3);
  for (std::size_t i = 0, o = 0; i < raster.pixels.size(); i += 4, o += 3) {
    out.pixels[o] = raster.pixels[i];
    out.pixels[o + 1] = raster.pixels[i + 1];
    out.pixels[o + 2] = raster.pixels[i + 2];
  }
  return out;
}

bool any_translucent(const Raster& raster) {
  for (std::size_t i = 3; i < raster.pixels.size(); i += 4) {
    if (raster.pixels[i] != 255) {
      return true;
    }
  }
  return false;
}

std::optional<Thumbnail> png_thumbnail(const Raster& raster) {
  auto bytes = encode_png(raster);
  if (!bytes) {
    return std::nullopt;
  }
  return Thumbnail{std::move(*bytes), PictureFormat::Png};
}

} // namespace

namespace {

// The two passes with the channel count known, so that the compiler unrolls the inner loops.
// Columns down first, one result row at a time into a row of floats, then across that row: the
// pass across (the one that cannot run over whole rows at once) then sees only the result's rows,
// and no picture-sized buffer of floats is taken.
template <std::uint32_t Ch> Raster resize_with(const Raster& raster, std::uint32_t width, std::uint32_t height) {
  const Taps across = triangle_taps(raster.width, width);
  const Taps down = triangle_taps(raster.height, height);
  const std::size_t in_stride = std::size_t{raster.width} * Ch;
  const std::size_t out_stride = std::size_t{width} * Ch;
  std::vector<float> column(in_stride);
  Raster result{width, height, Ch, {}};
  result.pixels.resize(out_stride * height);
  const float* wd = down.weights.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = raster.pixels.data() + std::size_t{down.first[y]} * in_stride;
    const float first_weight = wd[0];
    for (std::size_t i = 0; i < in_stride; ++i) {
      column[i] = first_weight * src[i];
    }
    for (std::uint32_t k = 1; k < down.count[y]; ++k) {
      src += in_stride;
      const float weight = wd[k];
      for (std::size_t i = 0; i < in_stride; ++i) {
        column[i] += weight * src[i];
      }
    }
    wd += down.count[y];
    std::uint8_t* out = result.pixels.data() + std::size_t{y} * out_stride;
    const float* w = across.weights.data();
    for (std::uint32_t x = 0; x < width; ++x) {
      float sum[Ch] = {};
      const float* p = column.data() + std::size_t{across.first[x]} * Ch;
      for (std::uint32_t k = 0; k < across.count[x]; ++k, p += Ch) {
        for (std::uint32_t c = 0; c < Ch; ++c) {
          sum[c] += w[k] * p[c];
        }
      }
      w += across.count[x];
      for (std::uint32_t c = 0; c < Ch; ++c) {
        out[std::size_t{x} * Ch + c] = to_byte(sum[c]);
      }
    }
  }
  return result;
}

} // namespace

Raster resize_raster(const Raster& raster, std::uint32_t width, std::uint32_t height) {
  if (width == raster.width && height == raster.height) {
    return raster;
  }
  return raster.channels == 4 ? resize_with<4>(raster, width, height) : resize_with<3>(raster, width, height);
}

std::optional<Thumbnail> make_thumbnail(std::span<const std::uint8_t> bytes, PictureKind kind) {
  if (kind == PictureKind::Icon) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    switch (judge_svg_icon(text)) {
    case SvgVerdict::Keep:
      return Thumbnail{{bytes.begin(), bytes.end()}, PictureFormat::Svg};
    case SvgVerdict::Refuse:
      return std::nullopt;
    case SvgVerdict::TryRaster:
      break;
    }
  }
  DecodeSizeHint hint{kind == PictureKind::Icon ? icon_eighths : preview_eighths};
  auto decoded = decode_picture(bytes, hint);
  if (!decoded) {
    return std::nullopt;
  }
  const Size full = upright(decoded->full_width, decoded->full_height, decoded->orientation);
  Raster raster = apply_orientation(std::move(decoded->raster), decoded->orientation);
  if (full.width == 0 || full.height == 0 || raster.width == 0 || raster.height == 0) {
    return std::nullopt;
  }
  const bool alpha = raster.has_alpha();
  if (kind == PictureKind::Icon) {
    const Size target = icon_size(full.width, full.height);
    return png_thumbnail(resize_raster(raster, target.width, target.height));
  }
  // The crop is measured on the full size; a picture decoded at a fraction keeps the same part.
  const Size crop = preview_crop(full.width, full.height);
  const auto kept = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      (std::uint64_t{crop.height} * raster.height + full.height / 2) / full.height, 1, raster.height));
  const Size target = preview_size(full.width, full.height);
  Raster thumb = resize_raster(crop_top(std::move(raster), kept), target.width, target.height);
  if (alpha && any_translucent(thumb)) {
    return png_thumbnail(thumb);
  }
  auto jpeg = encode_jpeg(without_alpha(std::move(thumb)), thumbnail_jpeg_quality);
  if (!jpeg) {
    return std::nullopt;
  }
  return Thumbnail{std::move(*jpeg), PictureFormat::Jpeg};
}

} // namespace tessalytack::pictures
