// GIF through giflib's record-by-record interface, which lets us stop after the first frame: a
// long animation is never decoded past its first picture.
#include "pictures/picture_codecs.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tessalytack::pictures {

namespace {

// The encoded file and how much of it giflib has taken so far. `at` never passes bytes.size(),
// which keeps the subtraction in read_from from wrapping.
struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

// giflib's input callback. Near the end it hands over fewer bytes than wanted (10 wanted with 3
// left gives 3, then 0), and giflib takes the short count as a failed read.
int read_from(GifFileType* gif, GifByteType* into, int wanted) {
  auto* source = static_cast<Source*>(gif->UserData);
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(wanted, 0)), source->bytes.size() - source->at);
  std::memcpy(into, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

struct CloseGif {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

} // namespace

// Reads records until the first image and returns from inside that branch; a file that ends or
// breaks before its first frame is complete gives nullopt, never a partial picture.
std::optional<DecodedPicture> decode_gif(std::span<const std::uint8_t> bytes) {
  Source source{bytes};
  int error = 0;
  // giflib keeps the address of `source`, so it is declared first and outlives the handle.
  std::unique_ptr<GifFileType, CloseGif> gif(DGifOpen(&source, read_from, &error));
  if (!gif) {
    return std::nullopt;
  }
  // Kept across turns of the loop because the extension that sets it comes before the image it
  // applies to.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record{};
    if (DGifGetRecordType(gif.get(), &record) != GIF_OK) {
      return std::nullopt;
    }
    if (record == TERMINATE_RECORD_TYPE) {
      return std::nullopt; // no frame at all
    }
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) {
        return std::nullopt;
      }
      // block[0] is the length of the sub-block and its data starts at block + 1.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock control{};
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
          transparent = control.TransparentColor;
        }
      }
      // The remaining sub-blocks must be read through to the null one, or the next record type
      // would be read from the middle of this extension.
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) {
          return std::nullopt;
        }
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) {
      continue;
    }
    if (DGifGetImageDesc(gif.get()) != GIF_OK) {
      return std::nullopt;
    }
    const GifImageDesc& frame = gif->Image;
    // A frame's own colour table wins over the file's shared one.
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colours || frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) {
      return std::nullopt;
    }
    // The canvas is the logical screen, grown to hold a frame that reaches past it.
    const std::uint64_t width = std::max<std::uint64_t>(gif->SWidth, std::uint64_t(frame.Left) + frame.Width);
    const std::uint64_t height = std::max<std::uint64_t>(gif->SHeight, std::uint64_t(frame.Top) + frame.Height);
    if (!picture_size_allowed(width, height, 4)) {
      return std::nullopt;
    }
    DecodedPicture out;
    out.raster.width = static_cast<std::uint32_t>(width);
    out.raster.height = static_cast<std::uint32_t>(height);
    out.raster.channels = 4;
    // All zero is transparent, so whatever the frame does not cover or put_row skips stays clear.
    out.raster.pixels.assign(width * height * 4, 0);
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // `y` counts within the frame. With a canvas 10 wide, Left 2 and Top 1, row 0 starts at byte
    // (1 * 10 + 2) * 4 = 48.
    const auto put_row = [&](int y) {
      std::uint8_t* row = out.raster.pixels.data() + ((std::size_t(frame.Top) + y) * width + frame.Left) * 4;
      for (int x = 0; x < frame.Width; ++x, row += 4) {
        const int index = line[static_cast<std::size_t>(x)];
        if (index == transparent || index >= colours->ColorCount) {
          continue;
        }
        const GifColorType& c = colours->Colors[index];
        row[0] = c.Red;
        row[1] = c.Green;
        row[2] = c.Blue;
        row[3] = 255;
      }
    };
    // Interlaced rows arrive in four passes: for a height of 10 they are 0 8, then 4, then 2 6,
    // then 1 3 5 7 9.
    if (frame.Interlace) {
      static constexpr int starts[] = {0, 4, 2, 1};
      static constexpr int steps[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = starts[pass]; y < frame.Height; y += steps[pass]) {
          if (DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK) {
            return std::nullopt;
          }
          put_row(y);
        }
      }
    } else {
      for (int y = 0; y < frame.Height; ++y) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK) {
          return std::nullopt;
        }
        put_row(y);
      }
    }
    out.full_width = out.raster.width;
    out.full_height = out.raster.height;
    return out;
  }
}

} // namespace tessalytack::pictures
