// Plain text shown as HTML: one p element per block of text between blank lines. Pure; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace tessalytack::html {

// Splits at every "\n\n" (a carriage return is no line break here), trims each piece of Unicode
// white space, skips empty pieces, escapes "&", "<" and ">" and wraps each piece in <p>…</p>,
// joined with nothing between. Text without a non-blank piece gives the empty text.
[[nodiscard]] std::string text_paragraphs_html(std::string_view text);

} // namespace tessalytack::html
