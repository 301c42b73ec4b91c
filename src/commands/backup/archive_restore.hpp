// Restoring the library from an archive in a bucket: the archive fetched into a private folder
// under "archive-staging", opened with the passphrase when it is sealed, unpacked and checked
// file by file against its manifest, and only then handed to the same replacement a restore of
// a backup copy uses, which puts the archive's offline copies (and its feed cache when no library
// is open) back while the new library is not yet seen by anybody. The restore folder goes on
// every path. A task body: requests on the io threads, files on the blocking pool.
#pragma once

#include "backup/backup_folder_state.hpp"
#include "backup/bucket_settings.hpp"
#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "library_open/library_open.hpp"
#include "library_state/library.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessalytack::commands {

std::expected<Json, error::CommandError> restore_archive(const App& app,
                                                         std::shared_ptr<library_state::Library> library,
                                                         std::shared_ptr<library_open::LibraryOpen> opening,
                                                         std::shared_ptr<backup::BackupFolderState> destinations,
                                                         backup::BucketRef bucket, std::string key,
                                                         std::optional<std::string> passphrase);

// The unpacked "offline" folder in place of the library's offline copies, tried twice a second
// apart; true when done or when the archive holds none. A failure is one line on standard error.
[[nodiscard]] bool restore_offline_copies_from_archive(const std::filesystem::path& library_folder,
                                                       const std::filesystem::path& unpacked);

// The unpacked "feeds.db" into the open feed cache, or beside the library when none is open;
// true when done or when the archive holds none. A failure is one line on standard error.
[[nodiscard]] bool restore_feed_cache_from_archive(const App& app, const std::filesystem::path& library_folder,
                                                   const std::filesystem::path& unpacked);

} // namespace tessalytack::commands
