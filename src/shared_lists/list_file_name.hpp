// The file name proposed when a list is saved: made from its title, safe on every desktop file
// system (no path characters, no device names), always ending ".tvin". Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessalytack::shared_lists {

[[nodiscard]] std::string list_file_name(std::string_view title);
// From the list's identifier when it has no title: its slug, or "list".
[[nodiscard]] std::string list_file_name_from_id(std::string_view id);
// The first 64 characters, with format characters cleaned again where the cut fell.
[[nodiscard]] std::string cut_file_name(std::string_view text);

} // namespace tessalytack::shared_lists
