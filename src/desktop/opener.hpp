// The desktop's own opener: the file manager shows a file selected in its folder, and the default
// handler opens a folder or a web address. Any thread; show_file blocks on the session bus.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessalytack::desktop {

// Asks org.freedesktop.FileManager1 to show the file; the path is made absolute and must exist.
[[nodiscard]] std::expected<void, std::string> show_file_in_folder(const std::filesystem::path& file);

// Tries xdg-open, gio open, gnome-open, kde-open6, kde-open5 and kde-open in this order until one
// starts. The target is handed over as one argument, never through a shell.
[[nodiscard]] std::expected<void, std::string> open_with_default_handler(std::string_view target);

} // namespace tessalytack::desktop
