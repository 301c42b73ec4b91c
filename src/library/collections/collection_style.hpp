// What a collection may look like: its colour names, its icon names, and the short emoji that
// may stand in for an icon. Pure functions, any thread.
#pragma once

#include <string_view>

namespace tessalytack::library {

// One of "blue", "green", "ochre", "lilac", "terracotta", exactly as written.
[[nodiscard]] bool collection_color_allowed(std::string_view color);

// One of the icon names the interface draws, exactly as written, or an emoji: 1 to 16 bytes of
// UTF-8 that begin with an emoji character or a keycap and hold only emoji characters, keycaps
// (0-9, # or * with the combining keycap), zero-width joiners and variation selector 16.
[[nodiscard]] bool collection_icon_allowed(std::string_view icon);

} // namespace tessalytack::library
