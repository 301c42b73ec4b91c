// Folder destinations: adding one (never the library's own folder, never one listed already),
// removing a destination of either kind, and the copy runs that write each new backup copy into
// every folder destination and hand the bucket destinations to their job. Blocking file work: the
// blocking pool or a thread of a run; the list changes go through BackupFolderState.
#pragma once

#include "backup/backup_folder_state.hpp"
#include "base/clock.hpp"
#include "events/event_sink.hpp"
#include "library_state/paths.hpp"
#include "values/timestamp.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::io {
class Runtime;
}

namespace tessalytack::backup {

// Adds the chosen folder (stored as chosen; compared canonicalised) and answers its id. The
// library folder, the backups folder and what lies inside them are refused with
// `backup_folder_in_library`; a folder listed already with `backup_folder_taken`. The copies a
// removed destination of the same folder had written come back to it.
[[nodiscard]] std::expected<std::string, error::CommandError>
add_backup_folder_entry(BackupFolderState& state, events::EventSink& events, const library_state::LibraryPaths& paths,
                        const std::filesystem::path& chosen);

// What is cleaned up on this computer for a removed bucket destination.
using BucketRemoved = std::function<void(const records::BucketEntry&)>;

// Removes the destination with that id (an unknown id removes nothing, and the list is still
// saved and announced) and remembers a folder's or a bucket's written copies, newest first.
[[nodiscard]] std::expected<std::vector<records::DestinationView>, error::CommandError>
remove_backup_folder(BackupFolderState& state, events::EventSink& events, const std::string& id,
                     const BucketRemoved& bucket_removed = {});

// The folder destination with that id; none for an unknown id or a bucket's.
[[nodiscard]] std::optional<records::FolderEntry> find_folder_destination(BackupFolderState& state,
                                                                          const std::string& id);

// Writes the copy into the folder under its own name, through a temporary file flushed to the
// disk and renamed, after removing this program's temporary files older than an hour; then
// prunes the copies named in `written` (and the new one) by the calendar rule. Answers the name
// written, or the failure's text ("the folder is not there", "a copy without a name", or the
// system's).
[[nodiscard]] std::expected<std::string, std::string> copy_to_folder(const std::filesystem::path& folder,
                                                                     const std::filesystem::path& copy,
                                                                     const std::vector<std::string>& written,
                                                                     values::UtcTime now);

// The change that records one copy's outcome in the entry with that id and folder.
[[nodiscard]] BackupFolderState::Change record_folder_copy(std::string id, std::string folder,
                                                           std::expected<std::string, std::string> outcome,
                                                           values::UtcTime now);

// Archives the library into these bucket destinations; runs to its end on the calling thread.
using BucketJob = std::function<void(std::vector<records::BucketEntry>)>;

struct CopyRun {
  std::shared_ptr<BackupFolderState> state;
  events::EventSink* events = nullptr;
  // None in a build without bucket jobs.
  BucketJob bucket_job{};
  // The program's; the copies are timed by it.
  const Clock* clock = nullptr;
};

// Copies `copy` into every folder destination (only the one with `id` when given), one thread
// each, while one more thread runs the bucket job for the bucket destinations; returns when all
// have ended. Nothing happens without a destination state or a clock.
void copy_to_destinations(const CopyRun& run, const std::filesystem::path& copy,
                          const std::optional<std::string>& id = std::nullopt);

// The same on the blocking pool; the caller goes on at once.
void start_copy_run(io::Runtime& runtime, CopyRun run, std::filesystem::path copy,
                    std::optional<std::string> id = std::nullopt);

} // namespace tessalytack::backup
