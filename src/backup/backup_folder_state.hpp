// The backup destinations while the program runs: the list as last saved, behind its document
// lock, the operation lock that keeps two additions from both passing the duplicate checks, and
// the destinations whose bucket job runs. Every change saves the file first and only then takes
// the new list and announces it with `backup-folder`. Any thread; lock order: operation lock,
// then document lock.
#pragma once

#include "backup/destination_file.hpp"
#include "backup/secret_service.hpp"
#include "base/guarded.hpp"
#include "error/command_error.hpp"
#include "events/event_sink.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessalytack::backup {

class BackupFolderState {
public:
  BackupFolderState(std::filesystem::path file, BackupFolderFile list)
      : path_(std::move(file)), document_(std::move(list)) {}

  // The destinations file of the library at `library_file`, read; a file in the one-folder form
  // is written back as a list at once.
  [[nodiscard]] static std::shared_ptr<BackupFolderState> load(const std::filesystem::path& library_file);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // A copy of the list; the empty list when the document lock is poisoned.
  [[nodiscard]] BackupFolderFile snapshot();
  // The same, or none when the document lock is poisoned and the list cannot be read.
  [[nodiscard]] std::optional<BackupFolderFile> try_snapshot();

  using Change = std::function<void(BackupFolderFile&)>;
  // Applies `change` to a copy, saves it, takes it and emits `backup-folder` with the views,
  // which it answers. A failed save changes nothing and emits nothing.
  [[nodiscard]] std::expected<std::vector<records::DestinationView>, error::CommandError>
  update(events::EventSink& events, const Change& change);

  // The operation lock, taken before the document lock by the operations that add a destination.
  [[nodiscard]] std::expected<Locked<std::monostate>, PoisonedLock> lock_operations() { return operations_.lock(); }

  // Where bucket secrets go instead of the secrets file: the desktop's keyring. Set once, before
  // the state is shared; none keeps them in the file.
  void keep_secrets_in(std::shared_ptr<SecretKeeper> keeper) { keeper_ = std::move(keeper); }
  [[nodiscard]] SecretKeeper* secret_keeper() const { return keeper_.get(); }

  // Held across every read-change-write of the bucket secrets; never together with the
  // document lock or the busy set.
  [[nodiscard]] std::expected<Locked<std::monostate>, PoisonedLock> lock_secrets() { return secrets_.lock(); }

  // The destinations whose bucket job runs now; true when `id` was not among them and is now.
  [[nodiscard]] bool begin_job(const std::string& id);
  void end_job(const std::string& id);
  [[nodiscard]] bool job_running(const std::string& id);

private:
  const std::filesystem::path path_;
  Guarded<BackupFolderFile> document_;
  Guarded<std::monostate> operations_;
  Guarded<std::monostate> secrets_;
  std::shared_ptr<SecretKeeper> keeper_;
  std::mutex jobs_mutex_;
  std::set<std::string> running_jobs_; // guarded by jobs_mutex_
};

// The views of `list`, emitted as `backup-folder`; a failure to emit is the sink's.
void announce_destinations(events::EventSink& events, const std::vector<records::DestinationView>& views);

} // namespace tessalytack::backup
