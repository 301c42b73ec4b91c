/*
 * Builds the name under which a list is saved. list_file_name cleans the title step by step, cuts
 * it, moves it off reserved device names and adds the extension last; list_file_name_from_id takes
 * the slug of an identifier instead. Lengths are counted in characters, not bytes, which is why
 * text is turned into code points and back.
 */
#include "shared_lists/list_file_name.hpp"

#include "lists/clean_line.hpp"
#include "shared_lists/list_bundle.hpp"
#include "values/fold.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tessalytack::shared_lists {

namespace {

// Applies to the name without its extension, so a full name can reach 64 + 5 = 69 characters.
constexpr std::size_t kFileNameChars = 64;
constexpr std::string_view kDotExtension = ".tvin";

bool ends_with_extension(std::string_view text) {
  if (text.size() <= 4 || text.size() < kDotExtension.size())
    return false;
  const std::string_view end = text.substr(text.size() - kDotExtension.size());
  return std::ranges::equal(end, kDotExtension,
                            [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b; });
}

std::string without_trailing_dots_and_spaces(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The length in bytes of the stem a device name would be read from, or none when it is no
// device name.
std::optional<std::size_t> reserved_stem(std::string_view text) {
  // Only the part before the first dot matters, without its trailing spaces: "con .notes" gives
  // "con" and the length 3.
  std::string_view stem = text.substr(0, text.find('.'));
  while (!stem.empty() && stem.back() == ' ')
    stem.remove_suffix(1);
  const std::string lower = lists::lower_case(stem);
  const std::vector<char32_t> chars = lists::chars_of(lower);
  constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  if (std::ranges::find(kDevices, lower) != kDevices.end())
    return stem.size();
  // Counted in characters because a superscript digit takes two bytes in UTF-8: "com¹" is four
  // characters but five bytes.
  if (chars.size() == 4) {
    const std::string_view head = std::string_view(lower).substr(0, 3);
    const char32_t digit = chars[3];
    const bool numbered =
        (digit >= U'0' && digit <= U'9') || digit == U'\u00B9' || digit == U'\u00B2' || digit == U'\u00B3';
    if ((head == "com" || head == "lpt") && numbered)
      return stem.size();
  }
  return std::nullopt;
}

} // namespace

std::string cut_file_name(std::string_view text) {
  std::vector<char32_t> chars = lists::chars_of(text);
  if (chars.size() <= kFileNameChars)
    return std::string(text);
  chars.resize(kFileNameChars);
  return lists::strip_format_chars(lists::text_of(chars));
}

std::string list_file_name(std::string_view title) {
  // Removed first so that a title already ending in ".tvin" does not get it twice.
  if (ends_with_extension(title))
    title.remove_suffix(kDotExtension.size());
  std::vector<char32_t> chars = lists::chars_of(lists::strip_format_chars(title));
  constexpr std::u32string_view kPathChars = U"/\\:*?\"<>|";
  std::erase_if(chars, [&](char32_t c) { return lists::is_control_char(c) || kPathChars.find(c) != kPathChars.npos; });
  // Leading white space goes after the path characters, since removing those can expose it: "/
  // Notes" becomes " Notes", then "Notes".
  const auto first = std::ranges::find_if_not(chars, lists::is_white_space_char);
  chars.erase(chars.begin(), first);
  // The trimming follows the cut, which may end the name on a dot or space.
  std::string name = without_trailing_dots_and_spaces(cut_file_name(lists::text_of(chars)));
  if (name.empty())
    name = "list";
  if (const auto stem = reserved_stem(name)) {
    // "NUL" becomes "NUL-list" and "con.notes" becomes "con-list.notes". The five added characters
    // can pass the limit, so the name is cut and trimmed again.
    name.insert(*stem, "-list");
    name = without_trailing_dots_and_spaces(cut_file_name(name));
  }
  return name + std::string(kDotExtension);
}

std::string list_file_name_from_id(std::string_view id) {
  return list_slug(id).value_or("list") + std::string(kDotExtension);
}

} // namespace tessalytack::shared_lists
