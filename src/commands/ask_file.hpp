// Asking the person for a file through the desktop's dialogs from a command body: the dialog runs
// on the blocking pool and its failure becomes the dialog's error record. Task bodies only.
#pragma once

#include "commands/app.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/with_library.hpp"
#include "error/command_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>

namespace tessalytack::commands {

// `ask(dialogs)` answers the chosen path, nothing when the dialog was closed, or the dialog's text.
template <class Ask> [[nodiscard]] std::expected<std::optional<std::filesystem::path>, error::CommandError>
ask_for_file(const App& app, Ask ask) {
  const auto dialogs = app.states().find<FileDialogs>();
  if (!dialogs)
    return std::unexpected(error::error_from_dialog("no file dialog is available"));
  return run_step([&]() -> std::expected<std::optional<std::filesystem::path>, error::CommandError> {
    auto answer = ask(*dialogs);
    if (!answer)
      return std::unexpected(error::error_from_dialog(answer.error()));
    return std::move(*answer);
  });
}

} // namespace tessalytack::commands
