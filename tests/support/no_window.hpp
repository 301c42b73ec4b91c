// Shell ports for a desktop program without a window. Any thread.
#pragma once

#include "commands/shell_port.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tessalytack::testing {

// Every window step succeeds and does nothing.
class NoWindow : public commands::ShellPort {
public:
  std::expected<void, std::string> hide_main_window() override { return {}; }
  std::expected<void, std::string> show_main_window() override { return {}; }
  std::expected<void, std::string> show_tray_labels(const shell::TrayLabels&) override { return {}; }
  std::optional<std::string> decoration_layout(std::chrono::milliseconds) override { return std::nullopt; }
  commands::NameOwner bus_name_has_owner(std::string_view) override { return commands::NameOwner::no; }
  std::expected<void, std::string> show_file(const std::filesystem::path&) override { return {}; }
  std::expected<void, std::string> open(std::string_view) override { return {}; }
};

// Keeps what it was asked to show or open; `refuse` makes an opening fail as a desktop with no
// handler does. Test thread only.
class RecordingShell final : public NoWindow {
public:
  std::expected<void, std::string> show_file(const std::filesystem::path& file) override {
    shown.push_back(file);
    return {};
  }
  std::expected<void, std::string> open(std::string_view target) override {
    opened.emplace_back(target);
    if (refuse)
      return std::unexpected(std::string("no file manager"));
    return {};
  }

  std::vector<std::filesystem::path> shown;
  std::vector<std::string> opened;
  bool refuse = false;
};

} // namespace tessalytack::testing
