// The match fold: the form in which two texts are compared for "contains" matching. Each character
// on its own becomes its full Unicode lower case (no context rules), then ё becomes е and ς becomes
// σ. Nothing else changes: no accents removed, no normalisation.
// Any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessalytack::values {

// Appends the folded form of the UTF-8 text to out. A byte sequence that is not valid UTF-8 is
// written as U+FFFD, so the output is always valid UTF-8.
void fold_text(std::string_view text, std::string& out);

[[nodiscard]] std::string folded(std::string_view text);

// Appends one code point as UTF-8.
void append_utf8(char32_t code_point, std::string& out);

// The full lower-case mapping of one code point, appended to out as UTF-8 without the ё and ς
// substitutions. Exposed for the contains matcher, which checks that case mappings round-trip.
void append_lower(char32_t code_point, std::string& out);

} // namespace tessalytack::values
