// What the commands need of the desktop shell (window, tray, session bus, the desktop's opener),
// declared here and implemented by the shell, so that the command table needs no GTK.
// Registered as a managed state; every member may be called from any thread.
#pragma once

#include "shell/tray_labels.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::commands {

enum class NameOwner { yes, no, failed };

class ShellPort {
public:
  virtual ~ShellPort() = default;

  // Hides the window `main` when it exists; the error is the shell's text.
  virtual std::expected<void, std::string> hide_main_window() = 0;
  // Shows and focuses the window `main`; waits until it is shown, or gives the shell's text.
  virtual std::expected<void, std::string> show_main_window() = 0;
  // Puts the labels on the tray's entries and icon, when there is a tray; waits for the change.
  virtual std::expected<void, std::string> show_tray_labels(const shell::TrayLabels& labels) = 0;
  // The GTK decoration layout, read on the main thread; nothing without a value or in time.
  virtual std::optional<std::string> decoration_layout(std::chrono::milliseconds wait) = 0;
  // Whether a well-known name has an owner on the session bus. Blocking.
  virtual NameOwner bus_name_has_owner(std::string_view name) = 0;
  // The file manager shows the file selected in its folder. Blocking.
  virtual std::expected<void, std::string> show_file(const std::filesystem::path& file) = 0;
  // The desktop's default handler opens the folder or the address.
  virtual std::expected<void, std::string> open(std::string_view target) = 0;
};

} // namespace tessalytack::commands
