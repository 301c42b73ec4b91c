// The check every web address passes before the desktop's opener gets it, and the name test of
// the backup copies that may be shown in the file manager. Pure; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessalytack::shell {

enum class WebLinkRefusal { invalid_url, unsupported_url };

inline constexpr std::size_t kLongestWebLink = 8192;

// The address to hand to the opener: the URL parsed from the trimmed text and written back by
// the parser. The parser strips tabs and line feeds, so the written form is what the check saw.
[[nodiscard]] std::expected<std::string, WebLinkRefusal> check_web_link(std::string_view text);

// Whether `name` is a plain file name of a local backup copy ("tessalytack.….db") that names an
// existing regular file in `backups` (no folder parts, no links out of it).
[[nodiscard]] bool is_backup_copy(const std::filesystem::path& backups, std::string_view name);

} // namespace tessalytack::shell
