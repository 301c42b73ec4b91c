// PNG through libpng's simplified interface: it reads the header first (so the size is checked
// before any pixels are allocated), converts every colour type to 8-bit RGB or RGBA, and reports
// errors in its own record rather than by a long jump through our frames.
#include "pictures/picture_codecs.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace tessalytack::pictures {

namespace {

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The orientation of the file's eXIf chunk (a TIFF block, sometimes behind the "Exif\0\0" that JPEG
// files carry), 1 when it has none. The simplified reader skips the chunk, so the chunks are walked
// here; a chunk cut short ends the walk.
Orientation png_orientation(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t exif_type[] = {'e', 'X', 'I', 'f'};
  static constexpr std::uint8_t exif_prefix[] = {'E', 'x', 'i', 'f', 0, 0};
  static constexpr std::uint8_t end_type[] = {'I', 'E', 'N', 'D'};
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const std::uint64_t length = be32(bytes, at);
    if (length > bytes.size() - at - 12) {
      break;
    }
    const auto type = bytes.subspan(at + 4, 4);
    auto data = bytes.subspan(at + 8, static_cast<std::size_t>(length));
    if (std::equal(type.begin(), type.end(), std::begin(exif_type))) {
      if (data.size() > sizeof exif_prefix &&
          std::equal(std::begin(exif_prefix), std::end(exif_prefix), data.begin())) {
        data = data.subspan(sizeof exif_prefix);
      }
      return exif_orientation(data);
    }
    if (std::equal(type.begin(), type.end(), std::begin(end_type))) {
      break;
    }
    at += 12 + static_cast<std::size_t>(length);
  }
  return 1;
}

} // namespace

std::optional<DecodedPicture> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    png_image_free(&image);
    return std::nullopt;
  }
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const std::uint32_t channels = alpha ? 4 : 3;
  if (image.width == 0 || image.height == 0 || !picture_size_allowed(image.width, image.height, channels)) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  DecodedPicture out;
  out.raster.width = image.width;
  out.raster.height = image.height;
  out.raster.channels = channels;
  out.raster.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.raster.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.full_width = out.raster.width;
  out.full_height = out.raster.height;
  out.orientation = png_orientation(bytes);
  return out;
}

namespace {

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void no_flush(png_structp) {}

void quiet(png_structp, png_const_charp) {}

// Kept apart from encode_png so that the long jump of libpng's error handler crosses no frame
// that holds C++ objects.
bool write_png(PngWriter& writer, const Raster& raster, std::vector<std::uint8_t>& out, png_bytep* rows) {
  if (setjmp(png_jmpbuf(writer.png))) {
    return false;
  }
  png_set_write_fn(writer.png, &out, append_bytes, no_flush);
  png_set_IHDR(writer.png, writer.info, raster.width, raster.height, 8,
               raster.has_alpha() ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(writer.png, Z_BEST_SPEED);
  png_set_filter(writer.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(writer.png, writer.info);
  png_write_image(writer.png, rows);
  png_write_end(writer.png, nullptr);
  return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>> encode_png(const Raster& raster) {
  if (raster.width == 0 || raster.height == 0 ||
      raster.pixels.size() != std::size_t{raster.width} * raster.height * raster.channels) {
    return std::nullopt;
  }
  PngWriter writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet, quiet);
  if (!writer.png) {
    return std::nullopt;
  }
  writer.info = png_create_info_struct(writer.png);
  if (!writer.info) {
    return std::nullopt;
  }
  std::vector<png_bytep> rows(raster.height);
  const std::size_t stride = std::size_t{raster.width} * raster.channels;
  for (std::uint32_t y = 0; y < raster.height; ++y) {
    rows[y] = const_cast<png_bytep>(raster.pixels.data() + y * stride);
  }
  std::vector<std::uint8_t> out;
  if (!write_png(writer, raster, out, rows.data())) {
    return std::nullopt;
  }
  return out;
}

} // namespace tessalytack::pictures
