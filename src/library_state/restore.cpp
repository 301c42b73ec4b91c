#include "library_state/restore.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/try.hpp"
#include "db/connection_options.hpp"
#include "db/id_set.hpp"
#include "db/online_backup.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library_db/replaced_library.hpp"
#include "library_state/check.hpp"
#include "library_state/library_connection.hpp"
#include "net/network_guard.hpp"
#include "sorting/sort_functions.hpp"
#include "sync/capture.hpp"
#include "transfer/backup_copies.hpp"
#include "transfer/sync_reset.hpp"
#include "transfer/vacuum_into.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

namespace tessalytack::library_state {

namespace fs = std::filesystem;

namespace {

constexpr int kCopyAttempts = 100;
constexpr auto kBusyPause = std::chrono::milliseconds(50);

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

bool present(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

int do_rename(const Rename& rename, const fs::path& from, const fs::path& to) {
  return rename ? rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}

// Removes the staging folder when the restore ends, whatever its result.
class StagingFolder {
public:
  explicit StagingFolder(fs::path folder) : folder_(std::move(folder)) {}
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

private:
  fs::path folder_;
};

// Drops every picture address of the column that is not a public web address.
std::expected<void, db::DbError> clear_private_pictures(db::Connection& connection, std::string_view column) {
  struct Address {
    std::int64_t id;
    std::string url;
  };
  const std::string select =
      fmt::format("SELECT id, {0} FROM bookmarks WHERE {0} IS NOT NULL", column); // a fixed column name
  const std::vector<Address> addresses =
      TRY(db::query_rows(connection, select, [](const db::Row& row) -> std::expected<Address, db::DbError> {
        return Address{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
      }));
  const std::string update = fmt::format("UPDATE bookmarks SET {} = NULL WHERE id = ?1", column);
  for (const Address& address : addresses)
    if (!net::vet_capture_url(address.url))
      TRY(db::execute(connection, update, address.id));
  return {};
}

std::expected<void, db::DbError> clear_staged_copy(db::Connection& staged) {
  TRY(transfer::clear_sync_bookkeeping(staged));
  TRY(sync::set_capture(staged, false));
  TRY(clear_private_pictures(staged, "image_url"));
  TRY(clear_private_pictures(staged, "favicon_url"));
  return staged.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
}

std::expected<void, std::string> copy_file_bytes(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error)
    return std::unexpected(IoError{error, {}}.describe());
  return {};
}

// The replaced library as a before-restore copy, compacted from the open connection; a byte copy
// of the file and its log when that fails.
std::expected<fs::path, std::string> keep_open_library(db::Connection& connection, const LibraryPaths& paths) {
  const fs::path safety = transfer::backup_copy_name(paths.backups_folder);
  auto compacted = transfer::vacuum_into(connection, safety);
  if (compacted)
    return safety;
  if (auto copied = copy_file_bytes(paths.library_file, safety); !copied)
    return std::unexpected(fmt::format("{}; {}", compacted.error(), copied.error()));
  const fs::path wal = with_suffix(paths.library_file, "-wal");
  if (present(wal))
    TRY(copy_file_bytes(wal, with_suffix(safety, "-wal")));
  return safety;
}

void set_query_only(db::Connection& connection, bool on) {
  (void)connection.execute_batch(on ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0");
}

// Copies the staged file over the open database. The connection's busy time-out is off while
// the attempts run, so that a busy library costs the pauses between them and not five seconds
// an attempt.
std::expected<void, db::DbError> copy_staged_over(db::Connection& connection, const fs::path& staged) {
  db::Connection source = TRY(db::Connection::open(staged, db::OpenMode::ReadOnly));
  TRY(db::set_busy_timeout(connection, std::chrono::milliseconds(0)));
  auto copied = db::copy_database_online(connection, source, kCopyAttempts, kBusyPause, "the library stayed busy");
  (void)db::set_busy_timeout(connection, std::chrono::milliseconds(kBusyTimeoutMs));
  // Statements prepared on the old content are of no use on the new, nor values read from it.
  connection.flush_statement_cache();
  db::forget_remembered(connection);
  return copied;
}

std::expected<void, db::DbError> carry_tombstones_committed(db::Connection& connection, const fs::path& replaced) {
  db::Transaction transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  TRY(library_db::carry_over_tombstones(connection, replaced));
  return transaction.commit();
}

std::expected<void, db::DbError> reset_sync_committed(db::Connection& connection, const library_db::SyncMetaRows& kept,
                                                      const fs::path& replaced) {
  db::Transaction transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  auto reset = transfer::reset_sync_for_replaced_library(connection, kept, replaced);
  if (!reset)
    return std::unexpected(library_db::store_error_to_db_error(reset.error()));
  return transaction.commit();
}

// What the restored library takes over of the one it replaces: its sync state under a new
// replica when either had sync on, else only its tombstones. A failed reset leaves the library
// without sync state (the next sync pass makes a new replica) and still carries the tombstones.
void carry_over_replaced(db::Connection& connection, const std::optional<library_db::SyncMetaRows>& kept,
                         const fs::path& replaced) {
  if (kept) {
    auto reset = reset_sync_committed(connection, *kept, replaced);
    if (reset)
      return;
    diag("The sync state of the replaced library was not kept: {}", reset.error().message);
    (void)library_db::library_sync_on(connection);
  }
  if (auto carried = carry_tombstones_committed(connection, replaced); !carried)
    diag("The purges of the replaced library were not kept: {}", carried.error().message);
}

// The staged copy's own connection: what it keeps of the moved library carried in, the log
// folded into the file, closed.
std::expected<void, db::DbError>
carry_over_into(const fs::path& staged, const std::optional<library_db::SyncMetaRows>& kept, const fs::path& replaced) {
  db::Connection connection = TRY(open_library_connection(staged, db::OpenMode::ReadWrite));
  carry_over_replaced(connection, kept, replaced);
  return connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
}

} // namespace

std::expected<fs::path, std::string> prepare_restored_copy(const fs::path& source, const fs::path& backups_folder,
                                                           std::optional<std::int64_t> page_size,
                                                           const OpenSteps& steps) {
  const fs::path staging = backups_folder / kStagingFolder;
  std::error_code error;
  fs::remove_all(staging, error);
  if (error = files::create_private_folders(staging); error)
    return std::unexpected(IoError{error, {}}.describe());
  const fs::path staged = staging / kLibraryFileName;
  {
    auto opened = db::Connection::open(source, db::OpenMode::ReadOnly);
    if (!opened)
      return std::unexpected(opened.error().message);
    // A page size given to a read-only connection only decides the size VACUUM INTO writes.
    if (page_size)
      if (auto set = opened->execute_batch(fmt::format("PRAGMA page_size = {}", *page_size)); !set)
        return std::unexpected(set.error().message);
    TRY(transfer::vacuum_into(*opened, staged));
  }
  auto library = open_library(LibraryPaths{staged, staging / "backups"}, steps);
  if (!library)
    return std::unexpected(fmt::format("{}: {}", open_failure_code_text(library.error().code), library.error().detail));
  if (auto cleared = clear_staged_copy(library->connection); !cleared)
    return std::unexpected(cleared.error().message);
  return staged;
}

std::expected<void, IoError> swap_library_files(const fs::path& from, const fs::path& to, const Rename& rename) {
  bool moved = false;
  if (present(from)) {
    if (do_rename(rename, from, to) != 0)
      return std::unexpected(IoError::from_errno());
    moved = true;
  }
  const fs::path wal = with_suffix(from, "-wal");
  if (present(wal) && do_rename(rename, wal, with_suffix(to, "-wal")) != 0) {
    const IoError error = IoError::from_errno();
    // A log must never stay apart from its database: it would be replayed into another file.
    if (moved)
      (void)do_rename(rename, to, from);
    return std::unexpected(error);
  }
  std::error_code ignored;
  fs::remove(with_suffix(from, "-shm"), ignored);
  // The files are in their new places only once the folders are on the device; the renames
  // stand whatever the flush answers.
  (void)files::sync_folder(to.parent_path().empty() ? fs::path(".") : to.parent_path());
  if (from.parent_path() != to.parent_path())
    (void)files::sync_folder(from.parent_path().empty() ? fs::path(".") : from.parent_path());
  return {};
}

RestoreOutcome restore_into_open_library(db::Connection& connection, const LibraryPaths& paths, const fs::path& source,
                                         const OpenSteps& steps) {
  const auto count = inspect_library_file(source);
  if (!count)
    return RestoreRejected{count.error()};
  const auto page_size = db::pragma_value<std::int64_t>(connection, "page_size");
  if (!page_size)
    return RestoreFailed{page_size.error().message};
  auto staged = prepare_restored_copy(source, paths.backups_folder, *page_size, steps);
  const StagingFolder staging(paths.backups_folder / kStagingFolder);
  if (!staged)
    return RestoreFailed{std::move(staged.error())};

  auto safety = keep_open_library(connection, paths);
  if (!safety)
    return RestoreBackupFailed{std::move(safety.error())};
  transfer::prune_old_copies(paths.backups_folder);
  const std::optional<library_db::SyncMetaRows> kept = transfer::kept_sync_rows(connection, source);

  const auto was_query_only = db::pragma_value<std::int64_t>(connection, "query_only");
  const bool restore_query_only = was_query_only && *was_query_only != 0;
  if (auto writable = connection.execute_batch("PRAGMA query_only = 0"); !writable) {
    set_query_only(connection, restore_query_only);
    return RestoreFailed{writable.error().message};
  }
  if (auto copied = copy_staged_over(connection, *staged); !copied) {
    set_query_only(connection, restore_query_only);
    return RestoreFailed{copied.error().message};
  }

  (void)sorting::sort_functions_for_setting(connection);
  (void)library_db::library_sync_on(connection);
  carry_over_replaced(connection, kept, *safety);
  if (auto cleaned = clean_tag_names_now(connection, steps.clean_tag_names); !cleaned)
    diag("The tag names of the restored library were not cleaned: {}", cleaned.error().message);
  return RestoreRestored{std::move(*safety), *count};
}

RestoreOutcome restore_by_file_swap(const LibraryPaths& paths, const fs::path& source, const OpenSteps& steps,
                                    const Rename& rename) {
  const auto count = inspect_library_file(source);
  if (!count)
    return RestoreRejected{count.error()};
  auto staged = prepare_restored_copy(source, paths.backups_folder, std::nullopt, steps);
  const StagingFolder staging(paths.backups_folder / kStagingFolder);
  if (!staged)
    return RestoreFailed{std::move(staged.error())};

  const std::optional<library_db::SyncMetaRows> kept = transfer::kept_sync_rows(paths.library_file, source);
  const fs::path safety = transfer::backup_copy_name(paths.backups_folder);
  if (auto moved = swap_library_files(paths.library_file, safety, rename); !moved)
    return RestoreBackupFailed{moved.error().describe()};
  if (auto carried = carry_over_into(*staged, kept, safety); !carried)
    diag("The purges of the replaced library were not kept: {}", carried.error().message);
  // The staged file moves with its log, should one be left, never without it.
  if (auto placed = swap_library_files(*staged, paths.library_file, rename); !placed) {
    (void)swap_library_files(safety, paths.library_file, rename);
    return RestoreFailed{placed.error().describe()};
  }
  transfer::prune_old_copies(paths.backups_folder);
  return RestoreRestored{safety, *count};
}

} // namespace tessalytack::library_state
