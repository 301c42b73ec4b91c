#include "db/take_chars.hpp"

namespace tessalytack::db {

std::string take_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each character starts at a byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (seen == count)
        return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

} // namespace tessalytack::db
