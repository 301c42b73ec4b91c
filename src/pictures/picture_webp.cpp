// WebP through libwebp: the features (size, alpha, animation) are read before decoding, a still
// picture is decoded into memory we sized, and an animation through its frame decoder stops after
// the first frame.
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

Orientation orientation_of(const WebPDemuxer* demux) {
  WebPChunkIterator chunk{};
  Orientation orientation = 1;
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
    std::span<const std::uint8_t> exif(chunk.chunk.bytes, chunk.chunk.size);
    static constexpr std::uint8_t prefix[] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() > sizeof prefix && std::equal(std::begin(prefix), std::end(prefix), exif.begin())) {
      exif = exif.subspan(sizeof prefix);
    }
    orientation = exif_orientation(exif);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  return orientation;
}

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
  out.raster.pixels.assign(canvas, canvas + std::size_t{width} * height * 4);
  return out;
}

} // namespace

std::optional<DecodedPicture> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return std::nullopt;
  }
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, DeleteDemuxer> demux(WebPDemux(&data));
  if (!demux) {
    return std::nullopt;
  }
  const std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  const bool animated = features.has_animation != 0;
  const std::uint32_t channels = animated || features.has_alpha ? 4 : 3;
  if (width == 0 || height == 0 || !picture_size_allowed(width, height, channels)) {
    return std::nullopt;
  }
  std::optional<DecodedPicture> out;
  if (animated) {
    out = first_frame(data, width, height);
  } else {
    if (static_cast<std::uint32_t>(features.width) != width || static_cast<std::uint32_t>(features.height) != height) {
      return std::nullopt;
    }
    out.emplace();
    out->raster.width = width;
    out->raster.height = height;
    out->raster.channels = channels;
    out->raster.pixels.resize(std::size_t{width} * height * channels);
    const int stride = static_cast<int>(width * channels);
    const std::uint8_t* done = channels == 4 ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), out->raster.pixels.data(),
                                                                  out->raster.pixels.size(), stride)
                                             : WebPDecodeRGBInto(bytes.data(), bytes.size(), out->raster.pixels.data(),
                                                                 out->raster.pixels.size(), stride);
    if (!done) {
      return std::nullopt;
    }
  }
  if (!out) {
    return std::nullopt;
  }
  out->full_width = width;
  out->full_height = height;
  out->orientation = orientation_of(demux.get());
  return out;
}

} // namespace tessalytack::pictures
