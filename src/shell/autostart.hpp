// The start with the session: the XDG autostart entry `tessalytack.desktop` that starts the
// program hidden with --autostart. Blocking file work; any thread except the main loop for
// enable/disable/mend.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::db {
class Connection;
}

namespace tessalytack::shell {

// An I/O failure of the entry, as a sentence fragment for the person ("no configuration folder").
struct AutostartError {
  std::string message;
};

// The entry file in the autostart folder of the configuration folder; nothing without one.
[[nodiscard]] std::optional<std::filesystem::path> autostart_entry_path();

// The program as the session must start it: the AppImage file, else the running executable,
// as text with invalid UTF-8 replaced.
[[nodiscard]] std::expected<std::string, AutostartError> autostart_program_path();

// The Exec program argument for a path: quoted and escaped so the session runs exactly that file.
[[nodiscard]] std::string autostart_exec_argument(std::string_view program_path);

// The whole entry text for a program path.
[[nodiscard]] std::string autostart_entry_text(std::string_view program_path);

// Whether an entry's text asks the session to start the program.
[[nodiscard]] bool autostart_enabled(std::string_view entry_text);

[[nodiscard]] std::expected<void, AutostartError> enable_autostart();
[[nodiscard]] std::expected<void, AutostartError> disable_autostart();

// Turns the feature on the first time a library opens, then rewrites an entry that is damaged
// or names a program file that is gone. Never fails; writes its failures to standard error.
// Blocking pool or the library-open thread, with the connection held.
void mend_autostart(db::Connection& library);

// What get_autostart answers.
[[nodiscard]] bool autostart_is_on();

} // namespace tessalytack::shell
