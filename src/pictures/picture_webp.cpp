// WebP through libwebp: the features (size, alpha, animation) are read before decoding, a still
// picture is decoded into memory we sized, scaled while it is decoded to the least eighth of its
// size the caller needs, and an animation through its frame decoder stops after the first frame.
#include "pictures/picture_codecs.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tessalytack::pictures {

namespace {

struct DeleteDemuxer {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct DeleteAnimDecoder {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// Gives 1 when there is no EXIF chunk; otherwise exif_orientation decides from the chunk's bytes.
Orientation orientation_of(const WebPDemuxer* demux) {
  WebPChunkIterator chunk{};
  Orientation orientation = 1;
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
    std::span<const std::uint8_t> exif(chunk.chunk.bytes, chunk.chunk.size);
    static constexpr std::uint8_t prefix[] = {'E', 'x', 'i', 'f', 0, 0};
    // The chunk may open with the six bytes that precede EXIF data in a JPEG, and they are dropped
    // here. The size test comes first so that the comparison stays inside the chunk; a chunk of
    // six bytes or fewer is passed on unchanged.
    if (exif.size() > sizeof prefix && std::equal(std::begin(prefix), std::end(prefix), exif.begin())) {
      exif = exif.subspan(sizeof prefix);
    }
    orientation = exif_orientation(exif);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  return orientation;
}

// Expects the canvas size of the same data in width and height, because that many RGBA pixels are
// copied from the decoder's canvas.
std::optional<DecodedPicture> first_frame(const WebPData& data, std::uint32_t width, std::uint32_t height) {
  WebPAnimDecoderOptions options{};
  if (!WebPAnimDecoderOptionsInit(&options)) {
    return std::nullopt;
  }
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, DeleteAnimDecoder> decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) {
    return std::nullopt;
  }
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || !canvas) {
    return std::nullopt;
  }
  DecodedPicture out;
  out.raster.width = width;
  out.raster.height = height;
  out.raster.channels = 4;
  // The canvas belongs to the decoder, which is deleted on return, so its pixels are copied out.
  out.raster.pixels.assign(canvas, canvas + std::size_t{width} * height * 4);
  return out;
}

} // namespace

std::optional<DecodedPicture> decode_webp(std::span<const std::uint8_t> bytes, DecodeSizeHint hint) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return std::nullopt;
  }
  // This only points at the caller's bytes, and so does the demuxer made from it: they must stay
  // in place until decoding ends.
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, DeleteDemuxer> demux(WebPDemux(&data));
  if (!demux) {
    return std::nullopt;
  }
  const std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  const bool animated = features.has_animation != 0;
  // An animation counts as four channels even without alpha, since its frames are decoded to RGBA.
  // The size check below thus sees the real pixel size before any pixel buffer is made.
  const std::uint32_t channels = animated || features.has_alpha ? 4 : 3;
  if (width == 0 || height == 0 || !picture_size_allowed(width, height, channels)) {
    return std::nullopt;
  }
  const Orientation orientation = orientation_of(demux.get());
  std::optional<DecodedPicture> out;
  if (animated) {
    out = first_frame(data, width, height);
  } else {
    // The buffer is sized from the canvas, so a still picture of another size is refused.
    if (static_cast<std::uint32_t>(features.width) != width || static_cast<std::uint32_t>(features.height) != height) {
      return std::nullopt;
    }
    std::uint32_t eighths = 8;
    if (hint.least_scale_eighths) {
      // The hint gets the stored size, not yet turned upright, with the orientation. The lower
      // bound of 1 keeps both sides above zero: a side of 1 gives (1 + 7) / 8 = 1, where 0 eighths
      // would give 0.
      eighths = std::clamp<std::uint32_t>(hint.least_scale_eighths(width, height, orientation), 1, 8);
    }
    // Rounded up, as libjpeg rounds a scaled size, so that the rows still hold what was asked.
    const std::uint32_t scaled_width = (width * eighths + 7) / 8;
    const std::uint32_t scaled_height = (height * eighths + 7) / 8;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
      return std::nullopt;
    }
    // At 8 eighths the rounding gives back the full size, as (100 * 8 + 7) / 8 = 100, so no
    // scaling is asked for.
    if (eighths < 8) {
      config.options.use_scaling = 1;
      config.options.scaled_width = static_cast<int>(scaled_width);
      config.options.scaled_height = static_cast<int>(scaled_height);
    }
    out.emplace();
    out->raster.width = scaled_width;
    out->raster.height = scaled_height;
    out->raster.channels = channels;
    out->raster.pixels.resize(std::size_t{scaled_width} * scaled_height * channels);
    config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
    // The decoder writes straight into the raster's pixels, which must have their final size
    // before their address is taken and must not be resized until WebPDecode returns.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out->raster.pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(scaled_width * channels);
    config.output.u.RGBA.size = out->raster.pixels.size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    // Runs before the status is looked at, so that a failed decode is cleaned up too. The pixels
    // are external memory and stay with the raster.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
      return std::nullopt;
    }
  }
  if (!out) {
    return std::nullopt;
  }
  // The full size stays the canvas size even when the raster is smaller: 1600 × 1200 at 4 eighths
  // has an 800 × 600 raster. The pixels are not turned here; the orientation goes along for the
  // caller to apply.
  out->full_width = width;
  out->full_height = height;
  out->orientation = orientation;
  return out;
}

} // namespace tessalytack::pictures
