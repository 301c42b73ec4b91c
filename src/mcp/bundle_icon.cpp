// The program's icon as the bundle carries it, drawn here rather than shipped as a file: a
// rounded teal square with a white bookmark ribbon, written as a PNG over zlib.
#include "mcp/assistant_setup.hpp"

#include <zlib.h>

#include <array>
#include <cmath>
#include <string_view>

namespace tessalytack::mcp {

namespace {

constexpr int kSize = 128;
// Samples per pixel side, for soft edges.
constexpr int kSamples = 4;

bool in_rounded_square(double x, double y) {
  constexpr double inset = 4, radius = 26;
  const double low = inset + radius, high = kSize - inset - radius;
  const double dx = x < low ? low - x : (x > high ? x - high : 0);
  const double dy = y < low ? low - y : (y > high ? y - high : 0);
  return x >= inset && x <= kSize - inset && y >= inset && y <= kSize - inset && dx * dx + dy * dy <= radius * radius;
}

// A ribbon with a notch cut into its lower end.
bool in_ribbon(double x, double y) {
  constexpr double left = 44, right = 84, top = 28, bottom = 100, notch = 18;
  if (x < left || x > right || y < top || y > bottom)
    return false;
  const double centre = (left + right) / 2;
  return y <= bottom - notch + notch * std::abs(x - centre) / (centre - left);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

} // namespace

std::vector<std::uint8_t> bundle_icon_png() {
  // Rows of RGBA, each after its filter byte (0, none).
  std::vector<std::uint8_t> rows;
  rows.reserve(kSize * (1 + kSize * 4));
  for (int py = 0; py < kSize; ++py) {
    rows.push_back(0);
    for (int px = 0; px < kSize; ++px) {
      int square = 0, ribbon = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
          square += in_rounded_square(x, y) ? 1 : 0;
          ribbon += in_ribbon(x, y) ? 1 : 0;
        }
      constexpr int all = kSamples * kSamples;
      constexpr std::array<int, 3> teal{31, 111, 120};
      for (int channel = 0; channel < 3; ++channel) {
        // The ribbon lies inside the square: blend white over teal by its share of the pixel.
        const int value = square == 0 ? 0 : (teal[channel] * (all - ribbon) + 255 * ribbon) / all;
        rows.push_back(static_cast<std::uint8_t>(value));
      }
      rows.push_back(static_cast<std::uint8_t>(255 * square / all));
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::vector<std::uint8_t> packed(packed_size);
  (void)compress2(packed.data(), &packed_size, rows.data(), static_cast<uLong>(rows.size()), 9);
  packed.resize(packed_size);

  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, kSize);
  put32(header, kSize);
  header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, adaptive filters, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

} // namespace tessalytack::mcp
