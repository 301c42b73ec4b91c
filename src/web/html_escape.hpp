// Text written into HTML: "&", "<" and ">" as character references, and in an attribute value
// the double quote as well. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessalytack::web {

enum class EscapeFor : std::uint8_t { text, attribute };

// Appends `text` to `out`, escaped for where it stands.
void append_html_escaped(std::string& out, std::string_view text, EscapeFor where = EscapeFor::text);

[[nodiscard]] std::string html_escaped(std::string_view text, EscapeFor where = EscapeFor::text);

} // namespace tessalytack::web
