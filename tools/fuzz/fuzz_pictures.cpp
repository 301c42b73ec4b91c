// Picture decoding and thumbnails: a decoded raster's size agrees with its pixels and the limits,
// the orientation is one of the eight, turning keeps every pixel, and a thumbnail decodes again
// within its side.
#include "fuzz_checks.hpp"
#include "pictures/picture_decode.hpp"
#include "pictures/thumbnail.hpp"

using namespace tessalytack;
using namespace tessalytack::pictures;

namespace {

void check_raster(const Raster& raster) {
  fuzz::check(raster.channels == 3 || raster.channels == 4, "a raster of other channels");
  fuzz::check(raster.width > 0 && raster.height > 0, "an empty raster");
  fuzz::check(picture_size_allowed(raster.width, raster.height, raster.channels), "a raster past the limits");
  // Widening the first factor makes the whole product 64-bit; in 32 bits, 65536 by 65536 would
  // wrap to 0. A raster of 3 by 2 with 4 channels must hold 24 values.
  fuzz::check(raster.pixels.size() == std::uint64_t{raster.width} * raster.height * raster.channels,
              "a raster whose pixels disagree with its size");
}

// Answers 1 whatever the size and orientation, so the second decoding below may go down to one
// eighth.
std::uint32_t eighth(std::uint32_t, std::uint32_t, Orientation) { return 1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // Asked of any input, picture or not, so bytes without EXIF data must also give a value from 1
  // to 8.
  const Orientation exif = exif_orientation(bytes);
  fuzz::check(exif >= 1 && exif <= 8, "an EXIF orientation out of range");
  const auto format = sniff_raster_format(bytes);
  const auto decoded = decode_picture(bytes);
  // This holds one way only: a known signature may still fail to decode.
  fuzz::check(format || !decoded, "a picture decoded without a known signature");
  if (decoded) {
    check_raster(decoded->raster);
    fuzz::check(decoded->orientation >= 1 && decoded->orientation <= 8, "an orientation out of range");
    fuzz::check(decoded->raster.width <= decoded->full_width && decoded->raster.height <= decoded->full_height,
                "a raster larger than the picture");
    const Raster turned = apply_orientation(decoded->raster, decoded->orientation);
    check_raster(turned);
    // EXIF orientations 5 to 8 swap the axes. A 40 by 30 raster must become 30 by 40 under 6, and
    // stay 40 by 30 under 3.
    const bool sideways = decoded->orientation >= 5;
    fuzz::check(turned.width == (sideways ? decoded->raster.height : decoded->raster.width) &&
                    turned.height == (sideways ? decoded->raster.width : decoded->raster.height),
                "a turned raster of another size");
    // A reduced decoding may shrink the raster but must report the same full size as the first.
    // Getting none here is accepted.
    if (const auto small = decode_picture(bytes, {.least_scale_eighths = eighth})) {
      check_raster(small->raster);
      fuzz::check(small->full_width == decoded->full_width && small->full_height == decoded->full_height,
                  "a reduced decoding announces another size");
    }
  }
  // Outside the branch above, so thumbnails are also tried on input that decode_picture refused.
  for (const PictureKind kind : {PictureKind::Icon, PictureKind::Preview}) {
    const auto thumbnail = make_thumbnail(bytes, kind);
    if (!thumbnail)
      continue;
    fuzz::check(!thumbnail->bytes.empty(), "an empty thumbnail");
    // An SVG thumbnail is accepted for icons only, and skips the raster checks that follow.
    if (thumbnail->format == PictureFormat::Svg) {
      fuzz::check(kind == PictureKind::Icon, "an SVG preview");
      continue;
    }
    const auto again = decode_picture(thumbnail->bytes);
    // A failed check aborts, so again can be dereferenced afterwards.
    fuzz::check(again.has_value(), "a thumbnail that does not decode");
    const std::uint32_t side = kind == PictureKind::Icon ? icon_side : preview_width;
    // An icon is bounded on both sides, a preview by its width alone, so a tall preview passes.
    fuzz::check(again->raster.width <= side && (kind == PictureKind::Preview || again->raster.height <= side),
                "a thumbnail past its side");
  }
  return 0;
}
