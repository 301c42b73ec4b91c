// The rules a text received from another device must pass before it is stored: the same rules
// the library holds its own values to (web addresses, the timestamp form, collection and tag
// names), and a bound on every text. A peer holds the library key, but what it sends is still
// input from outside. Pure; any thread.
#pragma once

#include "sync/store/record_table.hpp"

#include <cstddef>
#include <string_view>

namespace tessalytack::sync {

// One-line texts (titles, names, site and source names, colours, icons, position keys).
inline constexpr std::size_t kMostRemoteLineBytes = 64 * 1024;
// A bookmark's description and notes.
inline constexpr std::size_t kMostRemoteTextBytes = 1024 * 1024;

[[nodiscard]] bool remote_text_allowed(const RecordTable& table, std::size_t field, std::string_view text);

} // namespace tessalytack::sync
