/*
 * Checks how text is cleaned for display, from single characters up to whole lines and blocks.
 * clean_line folds white space to single spaces, drops controls and invisible characters, then
 * cuts; clean_text_block keeps line breaks and runs of spaces. Both return nullopt when nothing
 * visible is left. collapse_whitespace marks characters instead of removing them, and the last
 * test holds it to the same result as clean_line.
 */
#include "lists/clean_line.hpp"
#include "lists/collapse_whitespace.hpp"
#include "values/fold.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessalytack::lists {
namespace {

// Three code points shown as one emoji. A cut at 2 leaves the joiner last, with nothing to join,
// so it goes as well.
const std::string kWomanLaptop = "\U0001F469\u200D\U0001F4BB";
// Black flag, tag letters g b w l s, cancel tag.
const std::string kWales = "\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F";

// The limit counts code points, and no limit means no cut. An expected nullopt stands for text
// with nothing left to show.
struct LineCase {
  const char* name;
  std::string text;
  std::optional<std::size_t> limit;
  std::optional<std::string> expected;
};

TEST(CleanLine, FoldsCutsAndKeepsWhatReadersSee) {
  // The cut comes after folding: "abc  def" becomes "abc def", so 4 gives "abc " and then "abc",
  // while 5 gives "abc d". Some literals are split because a hex escape takes in every hex digit
  // that follows, and b is one. A flag cut before its cancel tag loses all its tag characters and
  // leaves the plain black flag.
  const LineCase cases[] = {
      {"empty", "", std::nullopt, std::nullopt},
      {"only blanks and invisibles", " \t\u200B  ", std::nullopt, std::nullopt},
      {"spaces around and between", "  two    words  ", std::nullopt, "two words"},
      {"line break", "a\nb", std::nullopt, "a b"},
      {"tab and no-break space fold to one", "a\t\u00A0b", std::nullopt, "a b"},
      {"control inside a word",
       "a\x01"
       "b",
       std::nullopt, "ab"},
      {"invisible between spaces", "a \u200B b", std::nullopt, "a b"},
      {"cut leaves a space that is trimmed", "abc  def", 4, "abc"},
      {"cut inside the second word", "abc  def", 5, "abc d"},
      {"emoji sequence kept", kWomanLaptop, std::nullopt, kWomanLaptop},
      {"emoji sequence cut after the joiner", kWomanLaptop, 2, "\U0001F469"},
      {"Welsh flag kept", kWales, std::nullopt, kWales},
      {"Welsh flag cut in the middle", kWales, 4, "\U0001F3F4"},
      {"tag characters alone", "a\U000E0067\U000E0062b", std::nullopt, "ab"},
      {"soft hyphen and byte order mark", "wo\u00ADr\uFEFFd", std::nullopt, "word"},
      {"joiner between Arabic letters", "\u0628\u200D\u0628", std::nullopt, "\u0628\u200D\u0628"},
      {"joiner between Arabic and Latin", "\u0628\u200Db", std::nullopt, "\u0628b"},
      {"joiner between Latin letters", "a\u200Db", std::nullopt, "ab"},
      {"non-joiner between emoji", "\U0001F469\u200C\U0001F4BB", std::nullopt, "\U0001F469\U0001F4BB"},
      {"joiner next to a joiner", "\U0001F469\u200D\u200D\U0001F4BB", std::nullopt, "\U0001F469\U0001F4BB"},
      {"next line is white space", "a\u0085b", std::nullopt, "a b"},
      {"bytes that are not UTF-8",
       "a\xFF"
       "b",
       std::nullopt, "ab"},
  };
  for (const auto& each : cases)
    EXPECT_EQ(clean_line(each.text, each.limit), each.expected) << each.name;

  std::string emoji;
  for (int i = 0; i < 120; ++i)
    emoji += "\U0001F600";
  // Each of these emoji takes four bytes, so 120 of them pass a limit of 120 only because code
  // points are counted. The 121st is cut off.
  EXPECT_EQ(clean_line(emoji, 120), emoji);
  EXPECT_EQ(clean_line(emoji + "\U0001F600", 120), emoji);
}

TEST(CleanTextBlock, KeepsLinesAndDropsControls) {
  EXPECT_EQ(clean_text_block("one\n\ntwo", std::nullopt), "one\n\ntwo");
  EXPECT_EQ(clean_text_block("one\r\ntwo\r\n", std::nullopt), "one\ntwo");
  // Here a tab is dropped as a control, while clean_line turns it into a space.
  EXPECT_EQ(clean_text_block("a\tb", std::nullopt), "ab");
  EXPECT_EQ(clean_text_block("a\u0085b", std::nullopt), "ab");
  EXPECT_EQ(clean_text_block("a  b", std::nullopt), "a  b");
  EXPECT_EQ(clean_text_block("\n\n  text  \n\n", std::nullopt), "text");
  EXPECT_EQ(clean_text_block(" \n\t ", std::nullopt), std::nullopt);
  EXPECT_EQ(clean_text_block("abcdef", 3), "abc");
}

TEST(FormatChars, StripHandsPlainTextOnAndJoinersAreJudgedByTheirNeighbours) {
  EXPECT_EQ(strip_format_chars("plain text"), "plain text");
  EXPECT_EQ(strip_format_chars("a\u200Bb"), "ab");
  // nullopt stands for no neighbour, as at the start of a text.
  EXPECT_FALSE(keep_joiner(0x200D, std::nullopt, U'a'));
  EXPECT_TRUE(keep_joiner(0x200C, U'\u0915', U'\u0915'));
  // A variation selector or a skin tone can end an emoji, so a joiner may follow either. A
  // regional indicator or a plain star does not qualify.
  EXPECT_TRUE(keep_joiner(0x200D, U'\uFE0F', U'\U0001F4BB'));
  EXPECT_TRUE(keep_joiner(0x200D, U'\U0001F3FB', U'\U0001F4BB'));
  EXPECT_FALSE(keep_joiner(0x200D, U'\U0001F1E6', U'\U0001F4BB'));
  EXPECT_FALSE(keep_joiner(0x200D, U'\u2605', U'\U0001F4BB'));
  EXPECT_EQ(drop_controls_keep_newlines("a\x01\nb\r"), "a\nb");
  // Trailing spaces are trimmed even when there is no limit to cut at.
  EXPECT_EQ(cut_chars("ab  ", std::nullopt), "ab");
}

TEST(CollapseWhitespace, MarksWhatTheLineCleanerDrops) {
  // The marked form and the cleaned line agree on what stays.
  for (const std::string& text : {std::string(" a \u200B b "), kWomanLaptop, std::string("a\u200Db"), kWales}) {
    // Builds the visible text from the marks: a space mark gives one plain space whatever the
    // character was, and dropped ones are left out.
    std::string shown;
    for (const auto& each : collapse_whitespace(text))
      if (each.mark != records::CharMark::dropped)
        values::append_utf8(each.mark == records::CharMark::space ? U' ' : each.code_point, shown);
    EXPECT_EQ(shown, clean_line(text, std::nullopt).value_or("")) << text;
    EXPECT_EQ(collapse_whitespace_text(text), shown);
  }
}

} // namespace
} // namespace tessalytack::lists
