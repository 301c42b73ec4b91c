/*
 * Keeps the list of backup destinations in memory in step with its file, and a separate set of the
 * ids whose job runs. A change goes from copy to file to memory to event, in that order. The set
 * has its own mutex, so asking about a job does not wait for a save.
 */
#include "backup/backup_folder_state.hpp"

#include "base/diag.hpp"

namespace tessalytack::backup {

std::shared_ptr<BackupFolderState> BackupFolderState::load(const std::filesystem::path& library_file) {
  const std::filesystem::path path = destination_file_path(library_file);
  LoadedFile loaded = read_destination_file(path);
  auto state = std::make_shared<BackupFolderState>(path, std::move(loaded.file));
  // A failed rewrite is only logged, since the list just read is usable as it is.
  if (loaded.rewrite)
    if (auto saved = save_backup_folders(path, state->snapshot()); !saved)
      diag("Rewriting the backup folders as a list failed: {}", saved.error().message);
  return state;
}

BackupFolderFile BackupFolderState::snapshot() {
  auto document = document_.lock();
  if (!document)
    return {};
  return **document;
}

std::optional<BackupFolderFile> BackupFolderState::try_snapshot() {
  auto document = document_.lock();
  if (!document)
    return std::nullopt;
  return **document;
}

std::expected<std::vector<records::DestinationView>, error::CommandError>
BackupFolderState::update(events::EventSink& events, const Change& change) {
  std::vector<records::DestinationView> views;
  {
    auto document = document_.lock();
    if (!document)
      return std::unexpected(error::error_from_poisoned_lock(document.error()));
    // The lock stays held from this copy until the list is replaced, so two updates cannot
    // overwrite each other's change.
    BackupFolderFile copy = **document;
    change(copy);
    if (auto saved = save_backup_folders(path_, copy); !saved)
      return std::unexpected(std::move(saved.error()));
    **document = std::move(copy);
    views = destination_views((*document)->destinations);
  }
  announce_destinations(events, views);
  return views;
}

bool BackupFolderState::begin_job(const std::string& id) {
  std::lock_guard lock(jobs_mutex_);
  // Test and mark are one step under the mutex, so two callers cannot both get true.
  return running_jobs_.insert(id).second;
}

void BackupFolderState::end_job(const std::string& id) {
  std::lock_guard lock(jobs_mutex_);
  running_jobs_.erase(id);
}

bool BackupFolderState::job_running(const std::string& id) {
  std::lock_guard lock(jobs_mutex_);
  return running_jobs_.contains(id);
}

void announce_destinations(events::EventSink& events, const std::vector<records::DestinationView>& views) {
  events.emit(events::EventName::backup_folder, records::to_json(views));
}

} // namespace tessalytack::backup
