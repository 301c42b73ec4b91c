// The commands that hand a backup copy, the last exported file or one of the library's folders
// to the desktop's file manager or default handler. They change nothing in the library, except
// that opening the backups folder creates it. Any thread; the opener calls block.
#pragma once

#include "commands/shell_port.hpp"
#include "commands/transfer/last_export.hpp"
#include "error/command_error.hpp"
#include "library_state/library.hpp"
#include "records/json_form.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace tessalytack::commands {

enum class Place { data, backups, backup };

// Exactly "data", "backups" or "backup"; other texts (other letter case too) name no place.
constexpr auto json_form(std::type_identity<Place>) { return records::enumeration<Place>("data", "backups", "backup"); }

// Shows the named copy selected in the backups folder; only a plain "tessalytack.….db" name of a
// regular file there is taken, anything else is a copy that is gone.
[[nodiscard]] std::expected<void, error::CommandError> reveal_backup(const library_state::Library& library,
                                                                     ShellPort& shell, std::string_view file_name);

// Shows the last exported file selected in its folder.
[[nodiscard]] std::expected<void, error::CommandError> reveal_export(LastExport& last_export, ShellPort& shell);

// data: the library's folder; backups: the backups folder, created first when missing; backup:
// the copy that the failed open made, else the backups folder as it is.
[[nodiscard]] std::expected<void, error::CommandError> reveal_library_place(const library_state::Library& library,
                                                                            ShellPort& shell, Place place);

} // namespace tessalytack::commands
