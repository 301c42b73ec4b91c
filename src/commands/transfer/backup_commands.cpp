/*
 * Makes and lists copies of the library file, with the file work wrapped in run_step. A copy made
 * now goes to the backups folder and from there to the further destinations, while a saved copy
 * goes to the file chosen in a dialog and is remembered as the last export. Totals are read from
 * the library file and the backups folder each time, not cached.
 */
#include "commands/transfer/backup_commands.hpp"

#include "base/try.hpp"
#include "commands/ask_file.hpp"
#include "commands/backup/destination_commands.hpp"
#include "commands/with_library.hpp"
#include "library_state/check.hpp"
#include "library_state/open_failure.hpp"
#include "transfer/backup_copies.hpp"
#include "values/timestamp.hpp"

#include <fmt/format.h>

namespace tessalytack::commands {

namespace {

records::DataSummary summary_of(const library_state::LibraryPaths& paths) {
  return transfer::data_summary(paths.library_file, paths.backups_folder);
}

} // namespace

std::string backup_copy_file_name(std::chrono::system_clock::time_point now) {
  return fmt::format("tessaly-tack-backup-{}.db", values::format_local_time(now, "%Y-%m-%d"));
}

std::expected<std::vector<records::BackupEntry>, error::CommandError>
list_backups(std::shared_ptr<library_state::Library> library) {
  return run_step([&]() -> std::expected<std::vector<records::BackupEntry>, error::CommandError> {
    return transfer::list_backup_files(library->paths().backups_folder);
  });
}

std::expected<records::DataSummary, error::CommandError> back_up_now(const App& app,
                                                                     std::shared_ptr<library_state::Library> library) {
  // A reference into the library, valid because the shared pointer is held for the whole call.
  const library_state::LibraryPaths& paths = library->paths();
  return run_step([&]() -> std::expected<records::DataSummary, error::CommandError> {
    auto copy = library_state::back_up_library_checked(paths, app.runtime().clock().utc_now());
    if (!copy)
      return std::unexpected(
          error::command_error_new(error::ErrorCode::database_error, std::nullopt, std::move(copy.error())));
    // Started only from a copy that was made successfully. The summary is read after the copy, so
    // its totals already include the new file.
    start_destination_copies(app, *copy);
    return summary_of(paths);
  });
}

std::expected<Json, error::CommandError>
save_backup_copy(const App& app, std::shared_ptr<library_state::Library> library, std::shared_ptr<LastExport> last) {
  const SaveFileRequest request{.filter_name = "Tessaly Tack",
                                .extension = "db",
                                .file_name = backup_copy_file_name(app.runtime().clock().utc_now())};
  const auto chosen =
      TRY(ask_for_file(app, [&](FileDialogs& dialogs) { return dialogs.choose_file_to_save(request); }));
  // Closing the dialog without a choice is an ordinary outcome for the page, not an error.
  if (!chosen)
    return Json{{"outcome", "cancelled"}};
  const std::string file_name = library_state::path_text(chosen->filename());
  // Two layers of result: the outer error is the command's own and returns through TRY, while the
  // inner text says why the copy could not be written and becomes the "failed" outcome.
  const auto written = TRY(run_step([&]() -> std::expected<std::expected<void, std::string>, error::CommandError> {
    return library_state::save_library_copy_checked(library->paths(), *chosen);
  }));
  if (!written)
    return Json{{"outcome", "failed"}, {"file_name", file_name}, {"detail", written.error()}};
  // Reached only after a successful write, so a cancelled or failed save leaves the previous last
  // export in place.
  auto remembered = last->last.lock();
  if (!remembered)
    return std::unexpected(error::error_from_poisoned_lock(remembered.error()));
  **remembered = *chosen;
  return Json{{"outcome", "saved"}, {"file_name", file_name}};
}

std::expected<records::DataSummary, error::CommandError>
get_data_summary(std::shared_ptr<library_state::Library> library) {
  return summary_of(library->paths());
}

} // namespace tessalytack::commands
