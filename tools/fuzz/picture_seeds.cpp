// picture_seeds FOLDER: writes the picture samples of the picture tests (every format the
// thumbnails read, EXIF orientations, icons, and the odd headers of hostile files) into FOLDER,
// as the seed corpus of the pictures fuzz target.
#include "tests/pictures/picture_samples.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace tessalytack;
using namespace tessalytack::testing;

namespace {

// A file of the same name is replaced, so running the tool again on a folder renews its samples in
// place.
void write(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes) {
  // Binary mode keeps a byte such as 0x0A as it is; in text mode some platforms would write it as
  // two bytes and spoil the picture.
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: picture_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // Missing parents are made too and an existing folder is no error. The stream in write creates
  // no folders, so this must come first.
  std::filesystem::create_directories(folder);
  const auto gradient = [](std::uint32_t channels) {
    return raster_of(7, 5, channels, [channels](std::uint32_t x, std::uint32_t y, std::uint8_t* pixel) {
      // x runs to 6 and y to 4, so the products peak at 216 and 200 and fit a byte; with four
      // channels the alpha falls from 255 to 75.
      pixel[0] = static_cast<std::uint8_t>(x * 36);
      pixel[1] = static_cast<std::uint8_t>(y * 50);
      pixel[2] = static_cast<std::uint8_t>(x ^ y);
      if (channels == 4)
        pixel[3] = static_cast<std::uint8_t>(255 - x * 30);
    });
  };
  const Raster rgb = gradient(3);
  const Raster rgba = gradient(4);
  write(folder, "rgb.png", png_of(rgb));
  write(folder, "rgba.png", png_of(rgba));
  for (std::uint8_t orientation = 1; orientation <= 8; ++orientation)
    write(folder, fmt::format("orientation-{}.jpg", orientation), jpeg_of(rgb, orientation));
  write(folder, "frames.gif", gif_of({rgb, solid(7, 5, 3, 9, 9, 9)}));
  write(folder, "claiming.gif", gif_claiming(9000, 9000));
  write(folder, "rgb.webp", webp_of(rgb));
  write(folder, "rgba.webp", webp_of(rgba));
  write(folder, "frames.webp", webp_animation_of({rgb, solid(7, 5, 3, 200, 0, 0)}));
  write(folder, "rgb.bmp", bmp_of(rgb));
  write(folder, "rgba.bmp", bmp_of(rgba));
  Bytes bitmap = bmp_of(rgba);
  // An icon entry holds its bitmap without the 14-byte file header that starts a BMP file, so that
  // header is cut off first.
  bitmap.erase(bitmap.begin(), bitmap.begin() + 14);
  write(folder, "icons.ico", ico_of({{png_of(rgba), 7, 5, 32}, {bitmap, 7, 5, 32}}));
  write(folder, "bomb.png", png_bomb(8000, 8000));
  write(folder, "claiming.jpg", jpeg_claiming(9000, 9000));
  return 0;
}
