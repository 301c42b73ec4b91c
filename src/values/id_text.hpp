// Row ids as text: the JSON array form in which a list of ids crosses into SQL (json_each(?1)), and
// the strict reader of a decimal id.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::values {

// A compact JSON array of the ids in list order, repetitions kept: "[3,17,42]", or "[]".
[[nodiscard]] std::string ids_to_json(std::span<const std::int64_t> ids);

// 1 to 18 ASCII digits give their value (leading zeros allowed); anything else gives none, so the
// value always fits and a sign, a space or a 19th digit is refused rather than clamped.
[[nodiscard]] std::optional<std::int64_t> parse_i64_text(std::string_view text);

} // namespace tessalytack::values
