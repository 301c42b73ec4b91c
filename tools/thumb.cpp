// thumb IN icon|preview OUT: makes the thumbnail the picture cache would store for the picture
// file IN and writes it to OUT, for trying a picture by hand. Prints the stored format and size.
// Exit status 0 when a thumbnail was made, 1 when the picture gives none, 2 for a usage or file
// error.
#include "pictures/picture_decode.hpp"
#include "pictures/thumbnail.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

using tessalytack::pictures::PictureFormat;
using tessalytack::pictures::PictureKind;

const char* format_name(PictureFormat format) {
  switch (format) {
  case PictureFormat::Jpeg:
    return "jpeg";
  case PictureFormat::Png:
    return "png";
  case PictureFormat::Svg:
    return "svg";
  }
  return "?";
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string_view(argv[2]) != "icon" && std::string_view(argv[2]) != "preview")) {
    fmt::print(stderr, "usage: thumb IN icon|preview OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fmt::print(stderr, "thumb: cannot read {}\n", argv[1]);
    return 2;
  }
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const PictureKind kind = std::string_view(argv[2]) == "icon" ? PictureKind::Icon : PictureKind::Preview;
  const auto thumbnail = tessalytack::pictures::make_thumbnail(bytes, kind);
  if (!thumbnail) {
    fmt::print("no thumbnail\n");
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(thumbnail->bytes.data()),
            static_cast<std::streamsize>(thumbnail->bytes.size()));
  if (!out) {
    fmt::print(stderr, "thumb: cannot write {}\n", argv[3]);
    return 2;
  }
  std::string size;
  if (thumbnail->format != PictureFormat::Svg) {
    if (const auto decoded = tessalytack::pictures::decode_picture(thumbnail->bytes)) {
      size = fmt::format(" {}x{}", decoded->raster.width, decoded->raster.height);
    }
  }
  fmt::print("{}{} {} bytes\n", format_name(thumbnail->format), size, thumbnail->bytes.size());
  return 0;
}
