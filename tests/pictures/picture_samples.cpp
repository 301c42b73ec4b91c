/*
 * Makes image files in memory for tests. Pixels come from raster_of or solid, and the functions
 * ending in _of encode them as PNG, JPEG, GIF, WebP, BMP or ICO, through the project's own
 * encoders, giflib and libwebp, or byte by byte. The remaining functions make files whose size
 * fields and contents disagree, or whose few bytes unpack to a very large picture. Several samples
 * build on others: the claiming ones patch a small finished file, and ico_of accepts the output of
 * bmp_of and rewrites its header. Failures that are checked for are thrown as exceptions, so a
 * returned sample needs no further check.
 */
#include "pictures/picture_samples.hpp"

#include "pictures/picture_codecs.hpp"

#include <gif_lib.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace tessalytack::testing {

namespace {

// Little-endian, as BMP and ICO store numbers: 0x0102 becomes 02 01. Bits above the sixteenth are
// dropped.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, so that 0x01020304 comes out as 04 03 02 01.
void put32(Bytes& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
// Most significant byte first, the order PNG uses: 0x01020304 becomes 01 02 03 04.
void put32be(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  // Taken after the length field, because the checksum covers the type and the data but not the
  // length.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32be(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// giflib hands over its output piece by piece. UserData is the vector given to EGifOpen, and
// returning the full length reports success; a smaller count would be taken as a write error.
int write_to(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

} // namespace

// Calls pixel for each position, row by row from the top, with a pointer to that pixel's own
// bytes. The callback may write no more than channels bytes; what it leaves alone stays 0.
Raster raster_of(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                 const std::function<void(std::uint32_t, std::uint32_t, std::uint8_t*)>& pixel) {
  Raster r{width, height, channels, {}};
  // Widened before multiplying: 70,000 by 70,000 pixels would already overflow 32 bits.
  r.pixels.resize(std::size_t{width} * height * channels);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // With a width of 200 and 3 channels, x = 5 and y = 2 give (2 * 200 + 5) * 3 = 1215.
      pixel(x, y, &r.pixels[(std::size_t{y} * width + x) * channels]);
    }
  }
  return r;
}

// Needs at least three channels, since three bytes are written for each pixel; the alpha value
// counts only when there are four.
Raster solid(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint8_t r, std::uint8_t g,
             std::uint8_t b, std::uint8_t a) {
  return raster_of(width, height, channels, [&](std::uint32_t, std::uint32_t, std::uint8_t* p) {
    p[0] = r;
    p[1] = g;
    p[2] = b;
    if (channels == 4) {
      p[3] = a;
    }
  });
}

Bytes png_of(const Raster& raster) {
  auto bytes = pictures::encode_png(raster);
  if (!bytes) {
    throw std::runtime_error("png_of: the encoder failed");
  }
  return *bytes;
}

Bytes jpeg_of(const Raster& raster, std::uint8_t orientation) {
  auto bytes = pictures::encode_jpeg(raster, 90);
  if (!bytes) {
    throw std::runtime_error("jpeg_of: the encoder failed");
  }
  // Orientation 1 means upright, the same as having no Exif data, so the encoder's bytes are
  // returned unchanged.
  if (orientation == 1) {
    return *bytes;
  }
  // APP1 "Exif\0\0", a big-endian TIFF header and one IFD entry: orientation, SHORT, 1 value.
  Bytes exif = {'E',  'x',  'i', 'f', 0, 0, 'M', 'M', 0, 42,          0, 0, 0, 8, 0, 1,
                0x01, 0x12, 0,   3,   0, 0, 0,   1,   0, orientation, 0, 0, 0, 0, 0, 0};
  // The first two bytes are the start-of-image marker, which has to stay in front; the Exif
  // segment goes between it and the rest.
  Bytes out(bytes->begin(), bytes->begin() + 2);
  out.push_back(0xff);
  out.push_back(0xe1);
  // A JPEG segment's length counts its own two bytes but not the marker: 32 bytes of Exif data
  // give 34, written as 00 22.
  const std::size_t length = exif.size() + 2;
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), exif.begin(), exif.end());
  out.insert(out.end(), bytes->begin() + 2, bytes->end());
  return out;
}

// Works in two passes, since the shared palette is written ahead of the first frame: all frames
// are turned into palette indices, then the file is written. There must be at least one frame, and
// the first one sets the screen size. Alpha is ignored.
Bytes gif_of(const std::vector<Raster>& frames) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write_to, &error);
  // Chooses GIF89a, the version that has the graphics control extension written before each frame
  // below.
  EGifSetGifVersion(gif, true);
  const Raster& first = frames.front();
  // A palette of up to 256 colours gathered from all frames.
  std::vector<GifColorType> colours;
  // Finds a colour's index or appends the colour. With at most 256 entries the index runs from 0
  // to 255 and fits one byte; a 257th colour throws.
  const auto index_of = [&](const std::uint8_t* p) {
    for (std::size_t i = 0; i < colours.size(); ++i) {
      if (colours[i].Red == p[0] && colours[i].Green == p[1] && colours[i].Blue == p[2]) {
        return static_cast<GifPixelType>(i);
      }
    }
    if (colours.size() == 256) {
      throw std::runtime_error("gif_of: more than 256 colours");
    }
    colours.push_back({p[0], p[1], p[2]});
    return static_cast<GifPixelType>(colours.size() - 1);
  };
  std::vector<std::vector<GifPixelType>> indexed;
  for (const Raster& frame : frames) {
    std::vector<GifPixelType> pixels;
    for (std::size_t i = 0; i < frame.pixels.size(); i += frame.channels) {
      pixels.push_back(index_of(&frame.pixels[i]));
    }
    indexed.push_back(std::move(pixels));
  }
  // GifMakeMapObject reads as many entries as it is told and wants a power of two, so the palette
  // is filled up with black.
  colours.resize(256, GifColorType{0, 0, 0});
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifPutScreenDesc(gif, static_cast<int>(first.width), static_cast<int>(first.height), 8, 0, map);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    GraphicsControlBlock control{};
    // In hundredths of a second, so each frame lasts 0.1 s.
    control.DelayTime = 10;
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType block[4];
    const auto length = EGifGCBToExtension(&control, block);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), block);
    // The null colour map makes the frame use the palette of the screen descriptor.
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(frames[f].width), static_cast<int>(frames[f].height), false, nullptr);
    for (std::uint32_t y = 0; y < frames[f].height; ++y) {
      EGifPutLine(gif, indexed[f].data() + std::size_t{y} * frames[f].width, static_cast<int>(frames[f].width));
    }
  }
  // Closing writes the trailer, so out is complete only from here on. giflib works with its own
  // copy of the map, which is why ours is freed separately.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

Bytes gif_claiming(std::uint16_t width, std::uint16_t height) {
  Bytes out = gif_of({solid(1, 1, 3, 255, 0, 0)});
  // The logical screen size follows the six-byte signature.
  out[6] = static_cast<std::uint8_t>(width);
  out[7] = static_cast<std::uint8_t>(width >> 8);
  out[8] = static_cast<std::uint8_t>(height);
  out[9] = static_cast<std::uint8_t>(height >> 8);
  return out;
}

// Lossless, so a test can compare the decoded colours of opaque pixels exactly.
Bytes webp_of(const Raster& raster) {
  std::uint8_t* data = nullptr;
  const int stride = static_cast<int>(raster.width * raster.channels);
  const std::size_t size = raster.channels == 4
                               ? WebPEncodeLosslessRGBA(raster.pixels.data(), static_cast<int>(raster.width),
                                                        static_cast<int>(raster.height), stride, &data)
                               : WebPEncodeLosslessRGB(raster.pixels.data(), static_cast<int>(raster.width),
                                                       static_cast<int>(raster.height), stride, &data);
  if (size == 0) {
    throw std::runtime_error("webp_of: the encoder failed");
  }
  // Copied out because the buffer belongs to libwebp and has to go back through WebPFree.
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

// An empty list throws from at(0). The frames need three channels and the size of the first one,
// because that size is used to read each of them.
Bytes webp_animation_of(const std::vector<Raster>& frames) {
  const Raster& first = frames.at(0);
  const int width = static_cast<int>(first.width);
  const int height = static_cast<int>(first.height);
  WebPAnimEncoderOptions options;
  WebPConfig config;
  if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config)) {
    throw std::runtime_error("webp_animation_of: libwebp's version does not match");
  }
  config.lossless = 1;
  std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder*)> encoder(WebPAnimEncoderNew(width, height, &options),
                                                                       WebPAnimEncoderDelete);
  int timestamp = 0;
  for (const Raster& frame : frames) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Lossless encoding works on ARGB pixels, so this is set before the import.
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    const bool added = WebPPictureImportRGB(&picture, frame.pixels.data(), static_cast<int>(frame.width * 3)) &&
                       WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config);
    // Freed before the result is looked at, so a refused frame does not leak its pixels.
    WebPPictureFree(&picture);
    if (!added) {
      throw std::runtime_error("webp_animation_of: a frame was refused");
    }
    timestamp += 100;
  }
  WebPData data;
  WebPDataInit(&data);
  // The call with a null frame marks the end of the animation and so gives the last frame its
  // length: three frames start at 0, 100 and 200 ms, and the end is at 300.
  if (!WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr) ||
      !WebPAnimEncoderAssemble(encoder.get(), &data)) {
    throw std::runtime_error("webp_animation_of: the encoder failed");
  }
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  return out;
}

Bytes bmp_of(const Raster& raster) {
  const std::uint32_t bytes_per_pixel = raster.channels;
  // BMP rows are padded to a multiple of four bytes: three pixels of 3 bytes make 9, rounded up to
  // 12.
  const std::uint32_t row = (raster.width * bytes_per_pixel + 3) & ~3u;
  Bytes out = {'B', 'M'};
  put32(out, 14 + 40 + row * raster.height);
  put32(out, 0);
  put32(out, 14 + 40);
  put32(out, 40);
  put32(out, raster.width);
  put32(out, raster.height); // bottom-up
  put16(out, 1);
  put16(out, bytes_per_pixel * 8);
  put32(out, 0); // BI_RGB
  put32(out, row * raster.height);
  put32(out, 2835);
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  // Starts at the last row, as the positive height in the header says. Testing before the
  // decrement lets the unsigned counter stop after row 0 without wrapping into the loop.
  for (std::uint32_t y = raster.height; y-- > 0;) {
    const std::size_t start = out.size();
    for (std::uint32_t x = 0; x < raster.width; ++x) {
      const std::uint8_t* p = &raster.pixels[(std::size_t{y} * raster.width + x) * raster.channels];
      // BMP stores blue first, so red and blue change places.
      out.push_back(p[2]);
      out.push_back(p[1]);
      out.push_back(p[0]);
      if (bytes_per_pixel == 4) {
        out.push_back(p[3]);
      }
    }
    out.resize(start + row, 0);
  }
  return out;
}

// Prepares the data of all entries first, because the directory in front needs their final sizes
// and offsets. An entry starting with "BM" is treated as a BMP file and converted; other data,
// such as a PNG, goes in as it is.
Bytes ico_of(const std::vector<IconEntry>& entries) {
  std::vector<Bytes> data;
  for (const IconEntry& entry : entries) {
    if (entry.data.size() > 2 && entry.data[0] == 'B' && entry.data[1] == 'M') {
      // An icon's bitmap: no file header, the height doubled for the mask rows that follow.
      Bytes dib(entry.data.begin() + 14, entry.data.end());
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      std::memcpy(&width, &dib[4], 4);
      std::memcpy(&height, &dib[8], 4);
      const std::uint32_t doubled = height * 2;
      std::memcpy(&dib[8], &doubled, 4);
      // The mask has one bit per pixel in rows padded to 32 bits, so 16 by 16 pixels add 4 * 16 =
      // 64 bytes and a width of 33 needs 8 per row. Zero bits leave the pixels visible. The
      // undoubled height is used here.
      dib.resize(dib.size() + std::size_t{(width + 31) / 32 * 4} * height, 0);
      data.push_back(std::move(dib));
    } else {
      data.push_back(entry.data);
    }
  }
  Bytes out = {0, 0, 1, 0};
  put16(out, static_cast<std::uint32_t>(entries.size()));
  // The data starts after a 6-byte header and 16 bytes per entry, so at 38 for two entries.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Width, height and bits are taken from the entry as given and are not compared with its image
    // data.
    out.push_back(entries[i].width);
    out.push_back(entries[i].height);
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, entries[i].bits);
    put32(out, static_cast<std::uint32_t>(data[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(data[i].size());
  }
  // Has to follow the order of the directory, as the offsets were added up in that order.
  for (const Bytes& d : data) {
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

Bytes png_bomb(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  Bytes header;
  put32be(header, width);
  put32be(header, height);
  // 8-bit greyscale, not interlaced, so one pixel takes one byte.
  header.insert(header.end(), {8, 0, 0, 0, 0});
  png_chunk(out, "IHDR", header);
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  // One row of black pixels with its leading filter byte, fed in again for each line. 10,000 by
  // 10,000 pixels come to 100,010,000 bytes, which deflate packs into roughly a thousandth of
  // that, while only one row is held in memory.
  std::vector<std::uint8_t> row(std::size_t{width} + 1, 0);
  Bytes packed;
  std::vector<std::uint8_t> buffer(1 << 16);
  // Runs one round more than there are rows; the extra round has no input and makes deflate write
  // out what it still holds.
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = row.data();
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // A completely filled buffer means more output may be pending, so the call is repeated until
    // some room is left.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.insert(packed.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  png_chunk(out, "IDAT", packed);
  png_chunk(out, "IEND", {});
  return out;
}

Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  Bytes out = jpeg_of(solid(16, 16, 3, 10, 20, 30));
  // Looks for the frame header, baseline (c0) or progressive (c2), from behind the start marker.
  // The bound keeps i + 8 inside the file.
  for (std::size_t i = 2; i + 9 < out.size(); ++i) {
    if (out[i] == 0xff && (out[i + 1] == 0xc0 || out[i + 1] == 0xc2)) {
      // After the marker come two length bytes and one for the precision, so the height is at i +
      // 5 and the width behind it, both high byte first. The compressed data still holds 16 by 16
      // pixels.
      out[i + 5] = static_cast<std::uint8_t>(height >> 8);
      out[i + 6] = static_cast<std::uint8_t>(height);
      out[i + 7] = static_cast<std::uint8_t>(width >> 8);
      out[i + 8] = static_cast<std::uint8_t>(width);
      return out;
    }
  }
  throw std::runtime_error("jpeg_claiming: no frame header");
}

} // namespace tessalytack::testing
