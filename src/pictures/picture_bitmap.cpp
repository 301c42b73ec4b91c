// BMP and ICO. Our own reading of the headers finds the size (and, in an icon, the entry to
// show) before gdk-pixbuf is given the bytes, always through the loader of the format we
// recognised, never one it would choose itself. PNG entries of an icon go to the PNG decoder.
#include "pictures/picture_codecs.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessalytack::pictures {

namespace {

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | (std::uint32_t{le16(b, at + 2)} << 16);
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

std::optional<DecodedPicture> load_with(const char* type, std::span<const std::uint8_t> bytes) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type(type, &error));
  if (!loader) {
    g_clear_error(&error);
    return std::nullopt;
  }
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
  g_clear_error(&error);
  // Closing is needed even after a failed write, to release what the loader holds.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
  g_clear_error(&error);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!written || !closed || !pixbuf) {
    return std::nullopt;
  }
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (w <= 0 || h <= 0 || (channels != 3 && channels != 4) ||
      !picture_size_allowed(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h),
                            static_cast<std::uint32_t>(channels)) ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      (channels == 4) != static_cast<bool>(gdk_pixbuf_get_has_alpha(pixbuf))) {
    return std::nullopt;
  }
  const auto width = static_cast<std::uint32_t>(w);
  const auto height = static_cast<std::uint32_t>(h);
  DecodedPicture out;
  out.raster.width = width;
  out.raster.height = height;
  out.raster.channels = static_cast<std::uint32_t>(channels);
  const std::size_t row = std::size_t{width} * out.raster.channels;
  out.raster.pixels.resize(row * height);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(out.raster.pixels.data() + y * row, pixels + y * stride, row);
  }
  out.full_width = width;
  out.full_height = height;
  return out;
}

// The size a device-independent bitmap header (the part of a BMP after its 14-byte file header,
// and an icon's bitmap entry) announces; nothing when it is cut short or out of range.
struct DibSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits = 0;
  bool compressed = false;
  // The bytes of the uncompressed colour rows.
  [[nodiscard]] std::uint64_t row_bytes() const { return (std::uint64_t{width} * bits + 31) / 32 * 4 * height; }
};

// The header sizes of the bitmap versions there are. The loader takes the size as it stands and
// reserves that much before it reads a byte more, so a file of a hundred bytes could make it
// reserve gigabytes.
bool is_known_header_size(std::uint32_t header) {
  switch (header) {
  case 12:
  case 16:
  case 40:
  case 52:
  case 56:
  case 64:
  case 108:
  case 124:
    return true;
  default:
    return false;
  }
}

std::optional<DibSize> dib_size(std::span<const std::uint8_t> dib) {
  if (dib.size() < 12) {
    return std::nullopt;
  }
  const std::uint32_t header = le32(dib, 0);
  // The loader reserves the header's announced size before it reads it, so a size that is no
  // bitmap header's, or past the bytes there are (a 103-byte file announcing 400 MB), is refused here.
  if (!is_known_header_size(header) || header > dib.size()) {
    return std::nullopt;
  }
  if (header == 12) {
    return DibSize{le16(dib, 4), le16(dib, 6), le16(dib, 10), false};
  }
  if (header < 40) {
    return std::nullopt;
  }
  const auto width = static_cast<std::int32_t>(le32(dib, 4));
  const auto height = static_cast<std::int32_t>(le32(dib, 8));
  if (width <= 0 || height == 0 || height == INT32_MIN) {
    return std::nullopt;
  }
  const std::uint32_t compression = le32(dib, 16);
  const std::uint32_t bits = le16(dib, 14);
  // BI_RGB and BI_BITFIELDS keep every row at full length; the run-length forms (8 and 4 bits, rows
  // from the bottom up) do not. Anything else is no bitmap the loader reads.
  if (compression > 3 || (compression == 1 && bits != 8) || (compression == 2 && bits != 4)) {
    return std::nullopt;
  }
  return DibSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(std::abs(height)), bits,
                 compression == 1 || compression == 2};
}

// Whether the run-length codes in `data` reach the end of the bitmap, or its last row, before the
// data ends: the loader paints the rows of a cut file instead of failing, as it does for an
// uncompressed one.
bool run_length_rows_present(std::span<const std::uint8_t> data, const DibSize& size) {
  std::uint64_t row = 0;
  std::size_t at = 0;
  while (at + 2 <= data.size()) {
    const std::uint8_t count = data[at];
    const std::uint8_t code = data[at + 1];
    at += 2;
    if (count != 0) {
      continue;
    }
    if (code == 0) {
      if (++row >= size.height) {
        return true;
      }
    } else if (code == 1) {
      return true;
    } else if (code == 2) {
      if (at + 2 > data.size()) {
        return false;
      }
      row += data[at + 1];
      at += 2;
      if (row >= size.height) {
        return true;
      }
    } else {
      // A literal run of `code` pixels, padded to whole 16-bit words.
      const std::size_t bytes = size.bits == 8 ? code : (code + 1u) / 2;
      at += (bytes + 1) & ~std::size_t{1};
    }
  }
  return false;
}

} // namespace

std::optional<DecodedPicture> decode_bmp(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 14) {
    return std::nullopt;
  }
  const auto size = dib_size(bytes.subspan(14));
  if (!size || size->width == 0 || size->height == 0 ||
      !picture_size_allowed(size->width, size->height, size->bits == 32 ? 4 : 3)) {
    return std::nullopt;
  }
  // The colour rows start past the headers and inside the file; the loader reserves up to there too.
  const std::uint64_t rows_at = le32(bytes, 10);
  if (rows_at < 14 + std::uint64_t{le32(bytes, 14)} || rows_at > bytes.size()) {
    return std::nullopt;
  }
  // The loader paints missing rows of a cut file instead of failing.
  if (size->compressed ? !run_length_rows_present(bytes.subspan(rows_at), *size)
                       : rows_at + size->row_bytes() > bytes.size()) {
    return std::nullopt;
  }
  return load_with("bmp", bytes);
}

std::optional<DecodedPicture> decode_ico(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6) {
    return std::nullopt;
  }
  const std::uint32_t count = le16(bytes, 4);
  if (count == 0 || bytes.size() < 6 + std::size_t{count} * 16) {
    return std::nullopt;
  }
  // The entry with the greatest colour depth, then the largest area (a side of 0 means 256).
  std::size_t best = 0;
  std::uint64_t best_rank = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + std::size_t{i} * 16;
    const std::uint64_t width = bytes[at] ? bytes[at] : 256;
    const std::uint64_t height = bytes[at + 1] ? bytes[at + 1] : 256;
    const std::uint64_t rank = (std::uint64_t{le16(bytes, at + 6)} << 32) | (width * height);
    if (i == 0 || rank > best_rank) {
      best = at;
      best_rank = rank;
    }
  }
  const std::uint64_t length = le32(bytes, best + 8);
  const std::uint64_t offset = le32(bytes, best + 12);
  if (length == 0 || offset + length > bytes.size()) {
    return std::nullopt;
  }
  const auto entry = bytes.subspan(offset, length);
  if (sniff_raster_format(entry) == RasterFormat::Png) {
    return decode_png(entry);
  }
  const auto size = dib_size(entry);
  // An icon's bitmap holds the colour rows and then the mask rows, so its height counts twice.
  if (!size || size->width == 0 || size->height < 2 || !picture_size_allowed(size->width, size->height / 2, 4)) {
    return std::nullopt;
  }
  DibSize colour = *size;
  colour.height /= 2;
  // The icon loader reads no run-length entry.
  if (size->compressed || le32(entry, 0) + colour.row_bytes() > entry.size()) {
    return std::nullopt;
  }
  // An icon file of that one entry alone, so that the icon loader cannot pick another.
  std::vector<std::uint8_t> single(bytes.begin(), bytes.begin() + 6);
  single[4] = 1;
  single[5] = 0;
  single.insert(single.end(), bytes.begin() + static_cast<std::ptrdiff_t>(best),
                bytes.begin() + static_cast<std::ptrdiff_t>(best + 12));
  const std::uint32_t data_at = 6 + 16;
  for (int i = 0; i < 4; ++i) {
    single.push_back(static_cast<std::uint8_t>(data_at >> (8 * i)));
  }
  single.insert(single.end(), entry.begin(), entry.end());
  return load_with("ico", single);
}

} // namespace tessalytack::pictures
