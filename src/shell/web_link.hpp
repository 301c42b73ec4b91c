// The check every web address passes before the desktop's opener gets it, and the name test of
// the backup copies that may be shown in the file manager. Pure; any thread.
#pragma once

#include "library/bookmarks/web_link.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessalytack::shell {

// The address to hand to the opener: the library's web-link check, then the checked address as
// the URL parser writes it back. The parser strips tabs and line feeds inside, so the opener gets
// what the check saw.
[[nodiscard]] std::expected<std::string, library::WebLinkRefusal> opener_address(std::string_view text);

// Whether `name` is a plain file name of a local backup copy ("tessalytack.….db") that names an
// existing regular file in `backups` (no folder parts, no links out of it).
[[nodiscard]] bool is_backup_copy(const std::filesystem::path& backups, std::string_view name);

} // namespace tessalytack::shell
