/*
 * Carries out the page's requests on backup destinations and starts the runs that fill them.
 * Adding and removing change the list held in the shared BackupFolderState and answer with
 * destination views. A folder just added is passed on by its id to a background step, which makes
 * a fresh copy of the library and sends it to that destination alone. Folder copies and bucket
 * archives meet in one CopyRun, put together anew for each run from the application's services.
 */
#include "commands/backup/destination_commands.hpp"

#include "backup/bucket_jobs.hpp"
#include "backup/folder_destinations.hpp"
#include "base/diag.hpp"
#include "base/try.hpp"
#include "commands/backup/bucket_commands.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/shell_port.hpp"
#include "commands/with_library.hpp"
#include "library_state/check.hpp"
#include "url/percent_encode.hpp"

namespace tessalytack::commands {

namespace {

// Folder copies and bucket archives, timed by the runtime's clock.
backup::CopyRun copy_run(const App& app, std::shared_ptr<backup::BackupFolderState> destinations) {
  // The sink and the clock are kept by address, so the application must outlive the run; the
  // destination list is held by a shared pointer. The bucket run is made here, once, and travels
  // inside the job.
  return backup::CopyRun{.state = std::move(destinations),
                         .events = &app.sink(),
                         .bucket_job =
                             [run = bucket_run(app)](std::vector<records::BucketEntry> entries) {
                               // The run's own thread is nobody's to end the program with.
                               try {
                                 backup::run_bucket_archives(run, std::move(entries));
                               } catch (const std::exception& failed) {
                                 diag("An archive for a bucket failed: {}", failed.what());
                               }
                             },
                         .clock = &app.runtime().clock()};
}

} // namespace

std::expected<DestinationViews, error::CommandError>
get_backup_folders(std::shared_ptr<backup::BackupFolderState> destinations) {
  return backup::destination_views(destinations->snapshot().destinations);
}

std::expected<DestinationViews, error::CommandError>
add_backup_folder(const App& app, std::shared_ptr<backup::BackupFolderState> destinations,
                  std::shared_ptr<library_state::Library> library, std::string title) {
  const auto dialogs = app.states().find<FileDialogs>();
  if (!dialogs)
    return std::unexpected(error::error_from_dialog("no file dialog is available"));
  // Three outcomes: an error ends the command through TRY, an empty optional means the user
  // cancelled, and a picked folder goes on to the check below. The lambda may capture by reference
  // because its result is in hand before this function continues.
  const auto picked = TRY(run_step([&]() -> std::expected<std::optional<PickedFolder>, error::CommandError> {
    auto answer = dialogs->choose_folder(title);
    if (!answer)
      return std::unexpected(error::error_from_dialog(answer.error()));
    return std::move(*answer);
  }));
  // Cancelled, or an entry that names no local folder: the list as it is.
  if (picked && picked->local) {
    const std::string id = TRY(run_step([&]() -> std::expected<std::string, error::CommandError> {
      return backup::add_backup_folder_entry(*destinations, app.sink(), library->paths(), *picked->local);
    }));
    // Only queues the work, so the answer does not wait for the first copy, and a copy that fails
    // later does not undo the addition.
    back_up_to_chosen_folder(app, library, id);
  }
  return backup::destination_views(destinations->snapshot().destinations);
}

std::expected<DestinationViews, error::CommandError>
remove_backup_folder(const App& app, std::shared_ptr<backup::BackupFolderState> destinations, std::string id) {
  return backup::remove_backup_folder(
      *destinations, app.sink(), id, [&app, destinations](const records::BucketEntry& removed) {
        // The cleanup gets its settings, secret and folder as arguments and holds only the
        // runtime, by reference, and a share of the HTTP side. It therefore needs neither `app`
        // nor the removed entry to outlive this call.
        backup::forget_removed_bucket(
            *destinations, removed,
            [&runtime = app.runtime(), http = bucket_http(app)](
                records::BucketSettings settings, std::optional<std::string> secret, std::filesystem::path folder) {
              backup::clean_up_removed_bucket(runtime, http, settings, secret, folder);
            });
      });
}

std::expected<void, error::CommandError>
open_backup_folder(const App& app, std::shared_ptr<backup::BackupFolderState> destinations, std::string id) {
  // The page sends an id and not a path, so what gets opened is a folder looked up in the list.
  const auto folder = backup::find_folder_destination(*destinations, id);
  if (!folder)
    return std::unexpected(
        error::command_error_new(error::ErrorCode::not_found, std::nullopt, "No such backup folder"));
  const auto shell = app.states().find<ShellPort>();
  if (!shell)
    return std::unexpected(error::error_from_opener("the desktop's opener is not available"));
  std::string path;
  url::append_utf8_repaired(path, folder->folder);
  if (auto opened = shell->open(path); !opened)
    return std::unexpected(error::error_from_opener(opened.error()));
  return {};
}

void start_destination_copies(const App& app, std::filesystem::path copy, std::optional<std::string> id) {
  auto destinations = app.states().find<backup::BackupFolderState>();
  if (!destinations)
    return;
  backup::start_copy_run(app.runtime(), copy_run(app, std::move(destinations)), std::move(copy), std::move(id));
}

void back_up_to_chosen_folder(const App& app, std::shared_ptr<library_state::Library> library, std::string id) {
  // The library and the id are moved into the task, which may run after the caller has returned;
  // `app` is held by reference and must still be there then.
  app.runtime().run_blocking([&app, library = std::move(library), id = std::move(id)] {
    auto copy = library_state::back_up_library_checked(library->paths(), app.runtime().clock().utc_now());
    if (!copy) {
      diag("A backup for the chosen folder failed: {}", copy.error());
      // Nobody waits for an answer by now, so the failure ends here and the destination stays in
      // the list.
      return;
    }
    auto destinations = app.states().find<backup::BackupFolderState>();
    if (!destinations)
      return;
    // Called directly and not through start_destination_copies, because this step is already on
    // the blocking pool. The id keeps the copy to the chosen destination.
    backup::copy_to_destinations(copy_run(app, std::move(destinations)), *copy, id);
  });
}

} // namespace tessalytack::commands
