// JPEG through libjpeg-turbo. Its errors end in a long jump, so each call into it happens in a
// function whose frame holds no C++ object that the jump could skip. The library's own memory is
// capped and a progressive file may have only so many scans, so a hostile header cannot make it
// take more than the decoded picture is allowed.
#include "pictures/picture_codecs.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jerror.h>
#include <jpeglib.h>

namespace tessalytack::pictures {

namespace {

constexpr int max_scans = 500;

struct ErrorJump {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};

[[noreturn]] void jump_out(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }

void no_message(j_common_ptr) {}
// A file that ends early is decoded by libjpeg with grey in place of the missing rows; we count
// it as broken. Other warnings (stray bytes between markers) are common in good files.
void on_warning(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
    jump_out(info);
  }
}

void count_scans(j_common_ptr info) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > max_scans) {
    jump_out(info);
  }
}

jpeg_error_mgr* quiet_errors(ErrorJump& error) {
  jpeg_std_error(&error.manager);
  error.manager.error_exit = jump_out;
  error.manager.output_message = no_message;
  error.manager.emit_message = on_warning;
  return &error.manager;
}

struct Reading {
  jpeg_decompress_struct info{};
  ErrorJump error;
  jpeg_progress_mgr progress{};
  bool created = false;
  ~Reading() {
    if (created) {
      jpeg_destroy_decompress(&info);
    }
  }
};

Orientation orientation_of(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
    static constexpr std::uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0};
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length > sizeof exif &&
        std::equal(std::begin(exif), std::end(exif), marker->data)) {
      return exif_orientation({marker->data + sizeof exif, marker->data_length - sizeof exif});
    }
  }
  return 1;
}

// Stage one: the header. False on any error.
bool read_header(Reading& r, std::span<const std::uint8_t> bytes) {
  r.info.err = quiet_errors(r.error);
  if (setjmp(r.error.jump)) {
    return false;
  }
  jpeg_create_decompress(&r.info);
  r.created = true;
  r.info.mem->max_memory_to_use = static_cast<long>(max_picture_pixel_bytes);
  r.progress.progress_monitor = count_scans;
  r.info.progress = &r.progress;
  jpeg_mem_src(&r.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&r.info, JPEG_APP0 + 1, 0xffff);
  return jpeg_read_header(&r.info, TRUE) == JPEG_HEADER_OK;
}

// Stage two: the pixels at the chosen scale, into `pixels` (already sized by the caller from
// the output size that jpeg_calc_output_dimensions gave).
bool read_pixels(Reading& r, std::uint8_t* pixels, std::size_t stride) {
  if (setjmp(r.error.jump)) {
    return false;
  }
  jpeg_start_decompress(&r.info);
  while (r.info.output_scanline < r.info.output_height) {
    JSAMPROW row = pixels + std::size_t{r.info.output_scanline} * stride;
    if (jpeg_read_scanlines(&r.info, &row, 1) != 1) {
      return false;
    }
  }
  jpeg_finish_decompress(&r.info);
  return true;
}

bool calc_output(Reading& r) {
  if (setjmp(r.error.jump)) {
    return false;
  }
  jpeg_calc_output_dimensions(&r.info);
  return true;
}

} // namespace

std::optional<DecodedPicture> decode_jpeg(std::span<const std::uint8_t> bytes, DecodeSizeHint hint) {
  Reading r;
  if (!read_header(r, bytes)) {
    return std::nullopt;
  }
  const std::uint32_t width = r.info.image_width;
  const std::uint32_t height = r.info.image_height;
  if (width == 0 || height == 0 || !picture_size_allowed(width, height, 3)) {
    return std::nullopt;
  }
  const bool cmyk = r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK;
  r.info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  const Orientation orientation = orientation_of(r.info);
  std::uint32_t eighths = 8;
  if (hint.least_scale_eighths) {
    eighths = std::clamp<std::uint32_t>(hint.least_scale_eighths(width, height, orientation), 1, 8);
  }
  r.info.scale_num = eighths;
  r.info.scale_denom = 8;
  r.info.dct_method = JDCT_ISLOW;
  if (!calc_output(r)) {
    return std::nullopt;
  }
  const std::uint32_t components = cmyk ? 4 : 3;
  const std::size_t stride = std::size_t{r.info.output_width} * components;
  std::vector<std::uint8_t> pixels(stride * r.info.output_height);
  if (!read_pixels(r, pixels.data(), stride)) {
    return std::nullopt;
  }
  DecodedPicture out;
  out.full_width = width;
  out.full_height = height;
  out.orientation = orientation;
  out.raster.width = r.info.output_width;
  out.raster.height = r.info.output_height;
  out.raster.channels = 3;
  if (cmyk) {
    // Files with CMYK are almost all written by Adobe software, which stores the inks inverted.
    const bool inverted = r.info.saw_Adobe_marker;
    std::vector<std::uint8_t> rgb(std::size_t{out.raster.width} * out.raster.height * 3);
    for (std::size_t i = 0, o = 0; i < pixels.size(); i += 4, o += 3) {
      const unsigned k = inverted ? pixels[i + 3] : 255u - pixels[i + 3];
      for (int c = 0; c < 3; ++c) {
        const unsigned ink = inverted ? pixels[i + c] : 255u - pixels[i + c];
        rgb[o + c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
      }
    }
    out.raster.pixels = std::move(rgb);
  } else {
    out.raster.pixels = std::move(pixels);
  }
  return out;
}

namespace {

struct Writing {
  jpeg_compress_struct info{};
  ErrorJump error;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool created = false;
  ~Writing() {
    if (created) {
      jpeg_destroy_compress(&info);
    }
    std::free(buffer);
  }
};

bool write_jpeg(Writing& w, const Raster& raster, int quality) {
  w.info.err = quiet_errors(w.error);
  if (setjmp(w.error.jump)) {
    return false;
  }
  jpeg_create_compress(&w.info);
  w.created = true;
  jpeg_mem_dest(&w.info, &w.buffer, &w.size);
  w.info.image_width = raster.width;
  w.info.image_height = raster.height;
  w.info.input_components = 3;
  w.info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&w.info);
  jpeg_set_quality(&w.info, quality, TRUE);
  jpeg_start_compress(&w.info, TRUE);
  const std::size_t stride = std::size_t{raster.width} * 3;
  while (w.info.next_scanline < w.info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(raster.pixels.data() + std::size_t{w.info.next_scanline} * stride);
    jpeg_write_scanlines(&w.info, &row, 1);
  }
  jpeg_finish_compress(&w.info);
  return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg(const Raster& raster, int quality) {
  if (raster.channels != 3 || raster.width == 0 || raster.height == 0 ||
      raster.pixels.size() != std::size_t{raster.width} * raster.height * 3) {
    return std::nullopt;
  }
  Writing w;
  if (!write_jpeg(w, raster, quality)) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(w.buffer, w.buffer + w.size);
}

} // namespace tessalytack::pictures
