// A shell port for a desktop program without a window: every window step succeeds and does
// nothing. Any thread.
#pragma once

#include "commands/shell_port.hpp"

namespace tessalytack::testing {

class NoWindow final : public commands::ShellPort {
public:
  std::expected<void, std::string> hide_main_window() override { return {}; }
  std::expected<void, std::string> show_main_window() override { return {}; }
  std::expected<void, std::string> show_tray_labels(const shell::TrayLabels&) override { return {}; }
  std::optional<std::string> decoration_layout(std::chrono::milliseconds) override { return std::nullopt; }
  commands::NameOwner bus_name_has_owner(std::string_view) override { return commands::NameOwner::no; }
  std::expected<void, std::string> show_file(const std::filesystem::path&) override { return {}; }
  std::expected<void, std::string> open(std::string_view) override { return {}; }
};

} // namespace tessalytack::testing
