/*
 * Writes ids as JSON text and reads a single decimal id.
 */
#include "values/id_text.hpp"

#include <fmt/format.h>

namespace tessalytack::values {

std::string ids_to_json(std::span<const std::int64_t> ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  if (text.empty() || text.size() > 18)
    return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    // Eighteen nines stay below the 64-bit limit of about 9.2e18, so this cannot overflow.
    value = value * 10 + (c - '0');
  }
  return value;
}

} // namespace tessalytack::values
