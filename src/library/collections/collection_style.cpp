/*
 * Accepts a colour or icon name by exact match against fixed lists. An icon that is no listed name
 * gets a second chance as an emoji: its length is checked, its UTF-8 decoded, and its code points
 * walked one by one until one does not fit.
 */
#include "library/collections/collection_style.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tessalytack::library {
namespace {

constexpr std::array<std::string_view, 5> kColors = {"blue", "green", "ochre", "lilac", "terracotta"};

constexpr std::array<std::string_view, 40> kIconNames = {
    "folder",     "code",      "palette",  "book-open",      "briefcase",     "house",     "heart",   "star",
    "bookmark",   "music",     "film",     "camera",         "gamepad-2",     "plane",     "map-pin", "shopping-cart",
    "utensils",   "coffee",    "dumbbell", "graduation-cap", "flask-conical", "cpu",       "wrench",  "newspaper",
    "globe",      "lightbulb", "pen-tool", "rocket",         "leaf",          "paw-print", "car",     "wallet",
    "chart-line", "calendar",  "users",    "gift",           "bot",           "terminal",  "cloud",   "sun"};

// An emoji longer than this is a sentence of emoji, not an icon.
constexpr std::size_t kMaxEmojiBytes = 16;

// Both ends belong to the range.
struct Range {
  char32_t first;
  char32_t last;
};

// Nothing here is below U+00A9, so ASCII letters and digits never match. Skin tones and the
// regional letters that make up flags lie within 0x1F000 to 0x1FAFF and need no rule of their own.
constexpr std::array<Range, 19> kEmojiRanges = {{
    {0x00A9, 0x00A9}, {0x00AE, 0x00AE}, {0x203C, 0x203C},   {0x2049, 0x2049},   {0x2122, 0x2122},
    {0x2139, 0x2139}, {0x2194, 0x21AA}, {0x231A, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25FE},
    {0x2600, 0x27BF}, {0x2934, 0x2935}, {0x2B05, 0x2B55},   {0x3030, 0x3030},   {0x303D, 0x303D},
    {0x3297, 0x3297}, {0x3299, 0x3299}, {0x1F000, 0x1FAFF}, {0x1FC00, 0x1FFFD},
}};

bool is_emoji_character(char32_t c) {
  return std::ranges::any_of(kEmojiRanges, [c](const Range& range) { return c >= range.first && c <= range.last; });
}

// Characters that join, select or enclose emoji without being emoji themselves.
bool is_emoji_modifier(char32_t c) { return c == 0x200D || c == 0xFE0F || c == 0x20E3; }

bool is_keycap_base(char32_t c) { return (c >= U'0' && c <= U'9') || c == U'#' || c == U'*'; }

// The text as code points; nothing when it is not UTF-8.
std::optional<std::u32string> code_points(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works with signed 32-bit offsets; the caller's 16-byte limit keeps the cast from
  // losing anything.
  const auto length = static_cast<std::int32_t>(text.size());
  std::u32string out;
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 c = 0;
    // Moves `offset` past the character it reads and leaves `c` negative for a malformed sequence.
    U8_NEXT(bytes, offset, length, c);
    if (c < 0)
      return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

bool is_short_emoji(std::string_view text) {
  // Bytes, not characters: two four-byte emoji with a three-byte joiner take 11 and fit, three
  // with two joiners take 18 and do not.
  if (text.empty() || text.size() > kMaxEmojiBytes)
    return false;
  const std::optional<std::u32string> characters = code_points(text);
  if (!characters)
    return false;
  const std::u32string& c = *characters;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (is_emoji_character(c[i]))
      continue;
    // A digit, # or * is an emoji only as the base of a keycap (1️⃣ is 1, U+FE0F, U+20E3).
    if (is_keycap_base(c[i])) {
      // The selector is optional: `cap` is i + 2 when U+FE0F follows and i + 1 otherwise. Setting
      // i to `cap` consumes the whole keycap, and the loop then steps past it.
      const std::size_t cap = i + 1 < c.size() && c[i + 1] == 0xFE0F ? i + 2 : i + 1;
      if (cap < c.size() && c[cap] == 0x20E3) {
        i = cap;
        continue;
      }
      return false;
    }
    // A modifier needs something before it, so a joiner or selector alone is refused.
    if (i == 0 || !is_emoji_modifier(c[i]))
      return false;
  }
  return true;
}

} // namespace

bool collection_color_allowed(std::string_view color) { return std::ranges::find(kColors, color) != kColors.end(); }

// An unlisted plain name fails the emoji test at its first letter.
bool collection_icon_allowed(std::string_view icon) {
  return std::ranges::find(kIconNames, icon) != kIconNames.end() || is_short_emoji(icon);
}

} // namespace tessalytack::library
