#include "db/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tessalytack::db {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t size = bytes.size();
  while (i < size) {
    // Most stored text is ASCII: eight bytes at a time while no high bit is set.
    std::uint64_t word = 0;
    if (i + sizeof word <= size &&
        (std::memcpy(&word, bytes.data() + i, sizeof word), word & 0x8080808080808080U) == 0) {
      i += sizeof word;
      continue;
    }
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      // Second-byte ranges rule out overlong forms (E0) and surrogates (ED).
      if (lead == 0xe0)
        low = 0xa0;
      if (lead == 0xed)
        high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0)
        low = 0x90;
      if (lead == 0xf4)
        high = 0x8f;
    } else {
      return false;
    }
    if (size - i < length)
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(bytes[i + k]);
      const std::uint8_t lo = k == 1 ? low : 0x80;
      const std::uint8_t hi = k == 1 ? high : 0xbf;
      if (next < lo || next > hi)
        return false;
    }
    i += length;
  }
  return true;
}

} // namespace tessalytack::db
