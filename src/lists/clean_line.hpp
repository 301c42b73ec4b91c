// The cleaners of texts that come from outside or that the program writes for others: one-line
// texts (names, titles, tags) and text blocks that keep their line breaks (descriptions).
// They drop what a reader cannot see, fold white space and cut to a limit counted in
// characters, without breaking emoji joined by ZERO WIDTH JOINER, the tag-built flags of
// England, Scotland and Wales, or the joiners that scripts such as Arabic need between letters.
// Any thread; no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::lists {

// The characters of UTF-8 text; bytes that are not UTF-8 are left out.
[[nodiscard]] std::vector<char32_t> chars_of(std::string_view text);
[[nodiscard]] std::string text_of(const std::vector<char32_t>& chars);
// Each character replaced by its full Unicode lower case.
[[nodiscard]] std::string lower_case(std::string_view text);

// Unicode White_Space.
[[nodiscard]] bool is_white_space_char(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
[[nodiscard]] bool is_control_char(char32_t c);
// The invisible format characters the cleaners remove (joiners and tag characters among them).
[[nodiscard]] bool is_format_char(char32_t c);

struct KeptChar {
  char32_t code_point = 0;
  bool keep = true;
};

// Every character in order, each marked keep or drop: format characters are dropped except the
// three flag tag sequences and the joiners that keep_joiner keeps between their neighbours.
// Bytes that are not UTF-8 are left out.
[[nodiscard]] std::vector<KeptChar> mark_format_chars(std::string_view text);

// Whether a ZERO WIDTH JOINER or NON-JOINER stays between the characters around it.
[[nodiscard]] bool keep_joiner(char32_t joiner, std::optional<char32_t> previous, std::optional<char32_t> next);

// The text without the characters that mark_format_chars drops.
[[nodiscard]] std::string strip_format_chars(std::string_view text);

// The first `limit` characters (none: no cut), with format characters cleaned again where the cut
// fell and white space removed from the end; none when nothing is left.
[[nodiscard]] std::optional<std::string> cut_chars(std::string_view text, std::optional<std::size_t> limit);

// Every control character removed but the line feed.
[[nodiscard]] std::string drop_controls_keep_newlines(std::string_view text);

// One line: invisible characters gone, each run of white space one space, the ends trimmed, cut to
// `limit` characters; none when nothing is left.
[[nodiscard]] std::optional<std::string> clean_line(std::string_view text, std::optional<std::size_t> limit);

// The folding of clean_line without the cut: may be empty.
[[nodiscard]] std::string collapse_whitespace_text(std::string_view text);

// A text that keeps its lines: Windows line ends become line feeds, invisible and control
// characters go (tabs too), the ends are trimmed, cut to `limit` characters.
[[nodiscard]] std::optional<std::string> clean_text_block(std::string_view text, std::optional<std::size_t> limit);

} // namespace tessalytack::lists
