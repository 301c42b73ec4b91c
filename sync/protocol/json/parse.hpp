// The one strict JSON text reader of the sync wire and of the stored sync state: text in, tree or
// a refusal text out. Any thread.
#pragma once

#include "sync/protocol/json/value.hpp"

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace tessalytack::sync::json {

// Arrays and objects may nest this deep; opening one more is refused.
inline constexpr std::size_t kMaxDepth = 127;

enum class RepeatedNames {
  // A name given twice in one object keeps its later value (messages).
  KeepLast,
  // A name given twice is refused (records read straight from their stored text).
  Refuse,
};

struct ParseOptions {
  RepeatedNames repeated_names = RepeatedNames::KeepLast;
  // How many values (every scalar, array and object counts one) the tree may hold; a text with
  // more is refused before it is built, which bounds the memory a hostile text can cost.
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
};

// White space may stand around every token and after the one top-level value, nothing else.
// An integer literal without sign that fits in 64 bits is unsigned, a negative one that fits in
// 64 bits signed, every other number (fraction, exponent, beyond 64 bits, "-0") a double; a
// double that overflows is refused. Strings must be UTF-8 without raw control bytes, escapes
// must be valid and surrogate escapes paired.
[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text, ParseOptions options = {});

} // namespace tessalytack::sync::json
