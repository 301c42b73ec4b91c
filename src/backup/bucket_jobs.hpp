// The archive jobs of the bucket destinations: a run makes one archive of the library for all
// the destinations it serves, seals or copies it per destination into the staging folder
// "archive-staging" beside the destinations file, uploads it (a cut-short upload goes on from
// its state at the next run, for a day), prunes the destination's older archives by the calendar
// rule and records the outcome in its entry. Also the staging folder's daily tidy and the clean-up
// after a bucket destination was removed. Blocking: a run occupies its thread and starts one more
// per destination, each waiting on the io threads for its requests.
#pragma once

#include "backup/backup_folder_state.hpp"
#include "backup/bucket_settings.hpp"
#include "events/event_sink.hpp"
#include "io/runtime.hpp"
#include "net/s3/bucket_client.hpp"
#include "records/destination_records.hpp"
#include "values/timestamp.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::backup {

struct BucketRun {
  std::shared_ptr<BackupFolderState> state;
  events::EventSink* events = nullptr;
  io::Runtime* runtime = nullptr;
  std::shared_ptr<const net::s3::BucketHttp> http;
  // Empty while no library is known: the run does nothing.
  std::filesystem::path library_file{};
  std::function<std::string()> computer_name{};
  std::function<values::UtcTime()> now{};
  // How often an upload looks whether its destination is still listed.
  std::chrono::milliseconds watch_every{2000};
};

// The jobs for these bucket entries, one thread each; returns when all have ended. Entries whose
// job runs already are skipped.
void run_bucket_archives(const BucketRun& run, std::vector<records::BucketEntry> entries);

// The run for the listed bucket destination with that id alone; nothing for an unknown id.
void archive_new_bucket(const BucketRun& run, const std::string& id);

// Aborts the uploads recorded in a removed destination's staging folder (when its secret is
// known) and deletes the folder.
void clean_up_removed_bucket(io::Runtime& runtime, std::shared_ptr<const net::s3::BucketHttp> http,
                             const records::BucketSettings& settings, const std::optional<std::string>& secret,
                             const std::filesystem::path& folder);

// Removes what lies in the staging folder longer than a day, except the folders of the listed
// bucket destinations.
void tidy_archive_staging(const std::filesystem::path& staging, const std::vector<std::string>& bucket_ids,
                          values::UtcTime now);

struct PendingFile {
  std::filesystem::path path;
  // Older than a day: its recorded upload is given up.
  bool stale = false;
};

// The upload file a destination's earlier job left, the one with the greatest name.
[[nodiscard]] std::optional<PendingFile> pending_upload_file(const std::filesystem::path& folder, values::UtcTime now);

struct BucketUploaded {
  std::string key{};
  std::uint64_t size = 0;
  std::chrono::sys_seconds time{};
  std::vector<std::string> written{};
  std::optional<std::string> fingerprint{};
};
struct BucketCurrent {};
using BucketJobOutcome = std::variant<BucketCurrent, BucketUploaded>;

// The change that records a job's outcome in the bucket entry with that id.
[[nodiscard]] BackupFolderState::Change
record_bucket_result(std::string id, std::expected<BucketJobOutcome, BucketJobError> outcome, values::UtcTime now);

} // namespace tessalytack::backup
