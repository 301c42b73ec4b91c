#include "values/contains_matcher.hpp"

#include "values/fold.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <optional>

namespace tessalytack::values {

namespace {

std::string utf8_of(char32_t code_point) {
  std::string out;
  append_utf8(code_point, out);
  return out;
}

// The full upper-case mapping of one character when it is a single character, else none.
std::optional<char32_t> single_upper(char32_t code_point) {
  UChar source[2];
  std::int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(code_point));
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language's special rules, no context.
  const std::int32_t length = u_strToUpper(upper, 8, source, source_length, "", &status);
  if (U_FAILURE(status) || length <= 0 || length > 2)
    return std::nullopt;
  UChar32 result = 0;
  std::int32_t at = 0;
  U16_NEXT(upper, at, length, result);
  if (at != length)
    return std::nullopt;
  return static_cast<char32_t>(result);
}

// The written forms of one folded character; none when its case does not map one to one, which
// leaves only folding to find every way the letter can be written.
std::optional<std::vector<std::string>> alternatives(char32_t code_point) {
  std::vector<std::string> forms{utf8_of(code_point)};
  const std::optional<char32_t> upper = single_upper(code_point);
  if (!upper)
    return std::nullopt;
  if (*upper != code_point) {
    std::string back;
    append_lower(*upper, back);
    if (back != forms.front())
      return std::nullopt;
    forms.push_back(utf8_of(*upper));
  }
  if (code_point == 0x03C3) // σ: also the final form ς
    forms.push_back(utf8_of(0x03C2));
  if (code_point == 0x0435) { // е: also ё and Ё
    forms.push_back(utf8_of(0x0451));
    forms.push_back(utf8_of(0x0401));
  }
  return forms;
}

} // namespace

ContainsMatcher contains_matcher(std::string_view needle) {
  std::string folded_needle = folded(needle);
  std::vector<std::string> variants{std::string()};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(folded_needle.data());
  const auto length = static_cast<std::int32_t>(folded_needle.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 code_point = 0;
    U8_NEXT(bytes, at, length, code_point); // the fold always writes valid UTF-8
    const auto forms = alternatives(static_cast<char32_t>(code_point));
    if (!forms || forms->size() * variants.size() > kMaxContainsVariants)
      return ContainsFolded{std::move(folded_needle)};
    std::vector<std::string> next;
    next.reserve(forms->size() * variants.size());
    for (const std::string& variant : variants)
      for (const std::string& form : *forms)
        next.push_back(variant + form);
    variants = std::move(next);
  }
  return ContainsVariants{std::move(variants)};
}

bool contains_match(const ContainsMatcher& matcher, std::string_view value) {
  if (const auto* variants = std::get_if<ContainsVariants>(&matcher)) {
    for (const std::string& form : variants->forms)
      if (value.find(form) != std::string_view::npos)
        return true;
    return false;
  }
  const std::string& needle = std::get<ContainsFolded>(matcher).needle;
  return folded(value).find(needle) != std::string::npos;
}

} // namespace tessalytack::values
