// The native open and save dialogs over the main window, for the commands that read or write a
// file the person chooses. Made on the main thread; its calls come from the blocking pool and
// wait there while the dialog runs on the main loop.
#pragma once

#include "commands/file_dialogs.hpp"
#include "desktop/main_window.hpp"

namespace tessalytack::desktop {

class NativeFileDialogs final : public commands::FileDialogs {
public:
  explicit NativeFileDialogs(MainWindow& window) : window_(window) {}

  std::expected<std::optional<std::filesystem::path>, std::string> choose_file_to_open() override;
  std::expected<std::optional<std::filesystem::path>, std::string>
  choose_file_to_save(const commands::SaveFileRequest& request) override;
  std::expected<std::optional<std::filesystem::path>, std::string>
  choose_library_file(const commands::OpenFileRequest& request) override;
  std::expected<std::optional<commands::PickedFolder>, std::string> choose_folder(const std::string& title) override;

private:
  MainWindow& window_;
};

} // namespace tessalytack::desktop
