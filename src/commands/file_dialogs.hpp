// The desktop's native file dialogs as the commands that read or write a chosen file need them,
// declared here and implemented by the shell. Registered as a managed state; the calls block
// until the person has chosen, so they are made from the blocking pool, never the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::commands {

// Where a save dialog starts: where the dialog itself would, or the person's Downloads folder
// when the desktop names one.
enum class StartIn : bool { dialog_default, downloads };

struct SaveFileRequest {
  // The one filter: its name and the extension it shows (without the dot), and any others it
  // shows too.
  std::string filter_name{};
  std::string extension{};
  // The name proposed.
  std::string file_name{};
  std::vector<std::string> more_extensions{};
  StartIn start_in = StartIn::dialog_default;
};

struct OpenFileRequest {
  // The one filter: its name and the only extension it shows (without the dot).
  std::string filter_name{};
  std::string extension{};
  // Where the dialog starts.
  std::filesystem::path folder{};
};

// What the folder picker gave: a local folder, or an entry that names none (an address).
struct PickedFolder {
  std::optional<std::filesystem::path> local{};
};

class FileDialogs {
public:
  virtual ~FileDialogs() = default;

  // No filter, no starting folder, no title; over the main window when there is one. Nothing when
  // the dialog was closed without a choice; the error is the dialog's own text.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> choose_file_to_open() = 0;
  virtual std::expected<std::optional<std::filesystem::path>, std::string>
  choose_file_to_save(const SaveFileRequest& request) = 0;
  // A library file to restore: the filter and the starting folder, no title, over the main
  // window. Without its own form it is the plain open dialog.
  virtual std::expected<std::optional<std::filesystem::path>, std::string>
  choose_library_file(const OpenFileRequest& /*request*/) {
    return choose_file_to_open();
  }
  // One folder, with the title, over the main window; no filter, no starting folder. Nothing when
  // the dialog was closed without a choice.
  virtual std::expected<std::optional<PickedFolder>, std::string> choose_folder(const std::string& /*title*/) {
    return std::unexpected(std::string("no folder dialog is available"));
  }
};

} // namespace tessalytack::commands
