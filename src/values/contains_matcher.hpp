// The prepared needle of the "contains" test behind zq_contains: a needle that matches regardless of
// letter case, with ё/е and σ/ς taken as the same letter. Short needles become a few written forms
// that are looked for in the raw value; longer ones are matched by folding the value.
// Any thread; a matcher is immutable once built.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::values {

// At most this many written forms are kept; beyond it the value is folded instead.
inline constexpr std::size_t kMaxContainsVariants = 16;

// 1 to 16 written forms; a value matches when it holds one of them exactly.
struct ContainsVariants {
  std::vector<std::string> forms;
};

// The folded needle; a value matches when its folded form holds it.
struct ContainsFolded {
  std::string needle;
};

using ContainsMatcher = std::variant<ContainsVariants, ContainsFolded>;

[[nodiscard]] ContainsMatcher contains_matcher(std::string_view needle);

// The value must be valid UTF-8 (zq_contains checks before it asks).
[[nodiscard]] bool contains_match(const ContainsMatcher& matcher, std::string_view value);

} // namespace tessalytack::values
