// Text written into HTML: "&", "<" and ">" as character references, and in an attribute value
// the double quote as well. Into XML (an export file): both quotes and a carriage return as
// references everywhere, a tab and a line feed as well in an attribute value (where a reader
// would turn them into spaces), and the other C0 controls, which XML 1.0 cannot carry at all, left
// out. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessalytack::html {

enum class EscapeFor : std::uint8_t { text, attribute, xml_text, xml_attribute };

// Appends `text` to `out`, escaped for where it stands.
void append_html_escaped(std::string& out, std::string_view text, EscapeFor where = EscapeFor::text);

[[nodiscard]] std::string html_escaped(std::string_view text, EscapeFor where = EscapeFor::text);

} // namespace tessalytack::html
