/*
 * Works on vectors of code points: chars_of decodes the text, the steps in between filter or fold
 * the vector, and text_of encodes it again, so limits count code points and not bytes. mark_chars
 * decides which format characters stay; kept, which only removes, and collapse, which also folds
 * white space, both follow its marks. clean_line, clean_text_block and cut_chars end in cut, which
 * shortens first, cleans again and trims last. Texts without format characters skip the marking or
 * take a short way through it.
 */
#include "lists/clean_line.hpp"

#include "values/fold.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace tessalytack::lists {

namespace {

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kBlackFlag = 0x1F3F4;
constexpr char32_t kCancelTag = 0xE007F;

bool is_joiner(char32_t c) { return c == kZeroWidthNonJoiner || c == kZeroWidthJoiner; }

// The flags of England, Scotland and Wales: the black flag, five tag letters, the cancel tag.
bool flag_sequence_at(const std::vector<char32_t>& chars, std::size_t at) {
  // Each letter is compared with its tag character, counted from U+E0061 for "a": "g" lies 6
  // further on and must appear as U+E0067.
  constexpr std::array<std::u32string_view, 3> kRegions = {U"gbeng", U"gbsct", U"gbwls"};
  // The sequence fills seven places, at to at + 6, so the size test has to come before chars[at +
  // 6] is read.
  if (chars[at] != kBlackFlag || at + 6 >= chars.size() || chars[at + 6] != kCancelTag)
    return false;
  return std::ranges::any_of(kRegions, [&](std::u32string_view region) {
    for (std::size_t i = 0; i < region.size(); ++i)
      if (chars[at + 1 + i] != region[i] - U'a' + 0xE0061)
        return false;
    return true;
  });
}

// A first walk marks flags and plain format characters and keeps every joiner for the time being;
// a second looks at each joiner between its neighbours and drops those that keep_joiner refuses.
std::vector<KeptChar> mark_chars(const std::vector<char32_t>& chars) {
  std::vector<KeptChar> marked;
  marked.reserve(chars.size());
  if (std::ranges::none_of(chars, is_format_char)) {
    for (const char32_t c : chars)
      marked.push_back({c, true});
    return marked;
  }
  for (std::size_t at = 0; at < chars.size();) {
    // A flag is taken whole, because its six tags are format characters and would be dropped one
    // by one below. A black flag with other tags keeps only the flag character.
    if (flag_sequence_at(chars, at)) {
      for (std::size_t i = 0; i < 7; ++i)
        marked.push_back({chars[at + i], true});
      at += 7;
      continue;
    }
    const char32_t c = chars[at];
    marked.push_back({c, !is_format_char(c) || is_joiner(c)});
    ++at;
  }
  // Each joiner is judged by its neighbours among the kept characters, all against the marks
  // above, so that no joiner's fate depends on another's.
  std::vector<std::size_t> neighbours;
  // Control characters other than white space are passed over: an Arabic letter, U+0001, a
  // NON-JOINER and another Arabic letter keep the joiner. White space does count as a neighbour
  // and so separates.
  for (std::size_t i = 0; i < marked.size(); ++i)
    if (marked[i].keep && (!is_control_char(marked[i].code_point) || is_white_space_char(marked[i].code_point)))
      neighbours.push_back(i);
  std::vector<std::size_t> dropped;
  for (std::size_t n = 0; n < neighbours.size(); ++n) {
    const char32_t c = marked[neighbours[n]].code_point;
    if (!is_joiner(c))
      continue;
    const auto previous = n == 0 ? std::nullopt : std::optional<char32_t>(marked[neighbours[n - 1]].code_point);
    const auto next =
        n + 1 == neighbours.size() ? std::nullopt : std::optional<char32_t>(marked[neighbours[n + 1]].code_point);
    if (!keep_joiner(c, previous, next))
      dropped.push_back(neighbours[n]);
  }
  for (const std::size_t i : dropped)
    marked[i].keep = false;
  return marked;
}

std::vector<char32_t> kept(const std::vector<char32_t>& chars) {
  if (std::ranges::none_of(chars, is_format_char))
    return chars;
  std::vector<char32_t> out;
  out.reserve(chars.size());
  for (const KeptChar& each : mark_chars(chars))
    if (each.keep)
      out.push_back(each.code_point);
  return out;
}

bool is_joining_script(UScriptCode script) {
  constexpr std::array<UScriptCode, 18> kJoining = {
      USCRIPT_ARABIC,     USCRIPT_BENGALI,   USCRIPT_DEVANAGARI,     USCRIPT_GUJARATI, USCRIPT_GURMUKHI,
      USCRIPT_KANNADA,    USCRIPT_MALAYALAM, USCRIPT_MONGOLIAN,      USCRIPT_ORIYA,    USCRIPT_SINHALA,
      USCRIPT_SYRIAC,     USCRIPT_TAMIL,     USCRIPT_TELUGU,         USCRIPT_MANDAIC,  USCRIPT_NKO,
      USCRIPT_MANICHAEAN, USCRIPT_ADLAM,     USCRIPT_HANIFI_ROHINGYA};
  return std::ranges::find(kJoining, script) != kJoining.end();
}

// A failed lookup gives a code that is not in kJoining, so two failures that compare equal still
// keep no joiner.
UScriptCode script_of(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_FAILURE(status) ? USCRIPT_INVALID_CODE : script;
}

// Emoji among the extended pictographic characters, and the unassigned code points kept for them.
bool is_pictographic(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code, UCHAR_EXTENDED_PICTOGRAPHIC) != 0 &&
         (u_hasBinaryProperty(code, UCHAR_EMOJI) != 0 || u_charType(code) == U_UNASSIGNED);
}

bool is_skin_tone(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }

void drop_controls(std::vector<char32_t>& chars) {
  std::erase_if(chars, [](char32_t c) { return c != U'\n' && is_control_char(c); });
}

// White space at the end removed.
void trim_end(std::vector<char32_t>& chars) {
  while (!chars.empty() && is_white_space_char(chars.back()))
    chars.pop_back();
}

// Format characters are looked at only when the text is too long, so a caller that wants them gone
// removes them beforehand.
std::optional<std::string> cut(std::vector<char32_t> chars, std::optional<std::size_t> limit) {
  if (limit && chars.size() > *limit) {
    // The cut can split a sequence: a man, a joiner and a woman cut to 2 leave a joiner with
    // nothing after it, which kept drops, so one character remains. This runs before trim_end
    // because it can lay bare a space at the end.
    chars.resize(*limit);
    chars = kept(chars);
  }
  trim_end(chars);
  if (chars.empty())
    return std::nullopt;
  return text_of(chars);
}

std::vector<char32_t> collapse(const std::vector<char32_t>& chars) {
  std::vector<char32_t> out;
  out.reserve(chars.size());
  bool pending = false;
  for (const KeptChar& each : mark_chars(chars)) {
    if (!each.keep)
      continue;
    // Asked before the control test, since tab and line feed are both: the other way round "a",
    // tab, "b" would become "ab" and not "a b".
    if (is_white_space_char(each.code_point)) {
      // Leading white space leaves nothing pending, and trailing white space stays pending without
      // being written, so both ends come out trimmed.
      pending = !out.empty();
      continue;
    }
    if (is_control_char(each.code_point))
      continue;
    if (pending)
      out.push_back(U' ');
    pending = false;
    out.push_back(each.code_point);
  }
  return out;
}

// Nothing to fold: no control, format or white space character but single inner spaces.
bool already_one_line(const std::vector<char32_t>& chars) {
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == U' ') {
      if (i == 0 || i + 1 == chars.size() || chars[i + 1] == U' ')
        return false;
      continue;
    }
    if (is_control_char(c) || is_format_char(c) || is_white_space_char(c))
      return false;
  }
  return true;
}

} // namespace

std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    // U8_NEXT moves `at` past what it read and gives a negative value for bytes that are not
    // UTF-8.
    U8_NEXT(text.data(), at, length, c);
    if (c >= 0)
      chars.push_back(static_cast<char32_t>(c));
  }
  return chars;
}

std::string text_of(const std::vector<char32_t>& chars) {
  std::string out;
  out.reserve(chars.size());
  for (const char32_t c : chars)
    values::append_utf8(c, out);
  return out;
}

std::string lower_case(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (const char32_t c : chars_of(text))
    values::append_lower(c, lower);
  return lower;
}

bool is_white_space_char(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_format_char(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

std::vector<KeptChar> mark_format_chars(std::string_view text) { return mark_chars(chars_of(text)); }

bool keep_joiner(char32_t joiner, std::optional<char32_t> previous, std::optional<char32_t> next) {
  if (!previous || !next)
    return false;
  const UScriptCode script = script_of(*previous);
  if (script == script_of(*next) && is_joining_script(script))
    return true;
  // An emoji before the joiner may end in U+FE0F or a skin tone, which are not pictographic
  // themselves: U+2764 U+FE0F U+200D U+1F525 keeps its joiner.
  return joiner == kZeroWidthJoiner && (is_pictographic(*previous) || *previous == 0xFE0F || is_skin_tone(*previous)) &&
         is_pictographic(*next);
}

std::string strip_format_chars(std::string_view text) {
  const std::vector<char32_t> chars = chars_of(text);
  if (std::ranges::none_of(chars, is_format_char))
    return std::string(text);
  return text_of(kept(chars));
}

std::optional<std::string> cut_chars(std::string_view text, std::optional<std::size_t> limit) {
  return cut(chars_of(text), limit);
}

std::string drop_controls_keep_newlines(std::string_view text) {
  std::vector<char32_t> chars = chars_of(text);
  drop_controls(chars);
  return text_of(chars);
}

std::optional<std::string> clean_line(std::string_view text, std::optional<std::size_t> limit) {
  std::vector<char32_t> chars = chars_of(text);
  if (!already_one_line(chars))
    chars = collapse(chars);
  return cut(std::move(chars), limit);
}

std::string collapse_whitespace_text(std::string_view text) { return text_of(collapse(chars_of(text))); }

std::optional<std::string> clean_text_block(std::string_view text, std::optional<std::size_t> limit) {
  std::vector<char32_t> chars = chars_of(text);
  std::vector<char32_t> joined;
  joined.reserve(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i)
    if (!(chars[i] == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n'))
      joined.push_back(chars[i]);
  chars = kept(joined);
  drop_controls(chars);
  // Controls are gone by now, so none can stand before leading white space and shield it. Trimming
  // the start ahead of the cut makes the limit count from the first visible character; inner
  // spaces and blank lines stay as they are.
  const auto first = std::ranges::find_if_not(chars, is_white_space_char);
  chars.erase(chars.begin(), first);
  return cut(std::move(chars), limit);
}

} // namespace tessalytack::lists
