/*
 * Finds the file or folder a request means and hands it to the shell port, which shows a file or
 * opens a folder. What can be checked beforehand is refused with an error record of its own, and a
 * failure of the opener goes through opener_result, so its text reaches the caller.
 */
#include "commands/shell/reveal_commands.hpp"

#include "base/files.hpp"
#include "shell/web_link.hpp"

#include <system_error>
#include <variant>

namespace tessalytack::commands {
namespace {

using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;

// The opener's own text is the message the person sees.
std::expected<void, CommandError> opener_result(std::expected<void, std::string> done) {
  if (!done)
    return std::unexpected(error::error_from_opener(done.error()));
  return {};
}

std::expected<void, CommandError> open_folder(ShellPort& shell, const std::filesystem::path& folder) {
  // With an error_code, absolute reports a failed lookup here and does not throw; the folder is
  // then passed on as it was given.
  std::error_code failed;
  std::filesystem::path absolute = std::filesystem::absolute(folder, failed);
  return opener_result(shell.open((failed ? folder : absolute).string()));
}

} // namespace

std::expected<void, CommandError> reveal_backup(const library_state::Library& library, ShellPort& shell,
                                                std::string_view file_name) {
  const std::filesystem::path& backups = library.paths().backups_folder;
  // The name must pass before it is joined to the folder: joining a path with an absolute one such
  // as "/tmp/x" would drop the backups folder and give "/tmp/x".
  if (!shell::is_backup_copy(backups, file_name))
    return std::unexpected(error::command_error_new(ErrorCode::not_found, ErrorDetail::copy_gone, "The copy is gone"));
  return opener_result(shell.show_file(backups / std::string(file_name)));
}

std::expected<void, CommandError> reveal_export(LastExport& last_export, ShellPort& shell) {
  // The path is copied out so that the lock ends with the block below and is not held while the
  // opener call blocks.
  std::optional<std::filesystem::path> path;
  {
    auto last = last_export.last.lock();
    if (!last)
      return std::unexpected(error::error_from_poisoned_lock(last.error()));
    path = **last;
  }
  if (!path)
    return std::unexpected(
        error::command_error_new(ErrorCode::not_found, ErrorDetail::nothing_exported, "Nothing was exported yet"));
  return opener_result(shell.show_file(*path));
}

std::expected<void, CommandError> reveal_library_place(const library_state::Library& library, ShellPort& shell,
                                                       Place place) {
  const library_state::LibraryPaths& paths = library.paths();
  switch (place) {
  case Place::data: {
    // A library file given as a bare name such as "a.db" has an empty parent path, so "." stands
    // for the current folder.
    std::filesystem::path folder = paths.library_file.parent_path();
    return open_folder(shell, folder.empty() ? std::filesystem::path(".") : folder);
  }
  case Place::backups: {
    if (const std::error_code failed = files::create_private_folders(paths.backups_folder))
      return std::unexpected(error::command_error_new(ErrorCode::internal, std::nullopt, failed.message()));
    return open_folder(shell, paths.backups_folder);
  }
  case Place::backup: {
    // The local status must outlive failure, which points into it. An open that did not fail, or
    // failed without leaving a copy, ends at the folder instead.
    const library_state::LibraryStatus status = library.status();
    if (const auto* failure = std::get_if<library_state::OpenFailure>(&status); failure && failure->backup)
      return opener_result(shell.show_file(*failure->backup));
    return open_folder(shell, paths.backups_folder);
  }
  }
  return {};
}

} // namespace tessalytack::commands
