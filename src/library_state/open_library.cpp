#include "library_state/open_library.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/try.hpp"
#include "db/private_database.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/tag_cleanup.hpp"
#include "library_db/library_functions.hpp"
#include "library_db/schema.hpp"
#include "library_state/check.hpp"
#include "migrations/library_migrations.hpp"
#include "migrations/migrate.hpp"
#include "sorting/sort_functions.hpp"
#include "values/timestamp.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tessalytack::library_state {

namespace {

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path result = path;
  result += suffix;
  return result;
}

// Whether the file's own header, read without the write-ahead log, carries the library's id. The
// id is written once, into a new library, and never changed: when the file says it is ours and
// SQLite, with the log beside it applied, says otherwise, the log is another database's.
bool header_is_ours(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::array<unsigned char, 72> header{};
  if (!stream.read(reinterpret_cast<char*>(header.data()), header.size()))
    return false;
  const std::uint32_t id = (std::uint32_t{header[68]} << 24) | (std::uint32_t{header[69]} << 16) |
                           (std::uint32_t{header[70]} << 8) | std::uint32_t{header[71]};
  return id == static_cast<std::uint32_t>(kLibraryApplicationId);
}

// What an existing file is, judged before anything writes to it.
enum class Verdict { NewLibrary, EarlierBuild, Usable };

std::expected<Verdict, OpenFailure> judge_existing_file(const std::filesystem::path& file) {
  const auto sqlite_failure = [&](const db::DbError& error) {
    return std::unexpected(open_failure_from_sqlite(error, file));
  };
  auto opened = open_library_connection(file, db::OpenMode::ReadOnly);
  if (!opened)
    return sqlite_failure(opened.error());
  db::Connection& connection = *opened;
  const auto application_id = db::pragma_value<std::int64_t>(connection, "application_id");
  if (!application_id)
    return sqlite_failure(application_id.error());
  const auto version = db::pragma_value<std::int64_t>(connection, "user_version");
  if (!version)
    return sqlite_failure(version.error());
  const auto tables =
      db::query_value<std::int64_t>(connection, "SELECT count(*) FROM sqlite_master WHERE type='table'");
  if (!tables)
    return sqlite_failure(tables.error());
  const auto has_bookmarks = migrations::table_exists(connection, "bookmarks");
  if (!has_bookmarks)
    return sqlite_failure(has_bookmarks.error());

  const auto foreign = [&] {
    // The id as the unsigned 32-bit number SQLite stores in the header.
    const auto id = static_cast<std::uint32_t>(*application_id);
    return std::unexpected(open_failure_new(OpenFailureCode::DB_FOREIGN,
                                            fmt::format("application_id {:#x}, user_version {}", id, *version), file));
  };
  if (*application_id != kLibraryApplicationId && header_is_ours(file))
    return std::unexpected(open_failure_new(
        OpenFailureCode::DB_OPEN_FAILED,
        fmt::format("the write-ahead log {} belongs to another database", path_text(with_suffix(file, "-wal"))), file));
  if (*application_id == 0) {
    if (*version == 0 && *tables == 0)
      return Verdict::NewLibrary;
    if (*version <= 1 && *has_bookmarks)
      return Verdict::EarlierBuild;
    return foreign();
  }
  if (*application_id != kLibraryApplicationId)
    return foreign();
  // No build writes a negative version: with our id, the file is a library whose header was damaged.
  if (*version < 0)
    return std::unexpected(open_failure_new(OpenFailureCode::DB_CORRUPT, negative_version_detail(*version), file));
  if (*version > library_db::kLibrarySchemaVersion) {
    OpenFailure failure =
        open_failure_new(OpenFailureCode::DB_NEWER_SCHEMA,
                         fmt::format("schema {}, supported {}", *version, library_db::kLibrarySchemaVersion), file);
    failure.schema = *version;
    return std::unexpected(std::move(failure));
  }
  if (*version == library_db::kLibrarySchemaVersion)
    return Verdict::Usable;
  // A library about to be migrated must be sound, or the migration and its copy would carry
  // the damage on.
  const auto findings = quick_check_library(connection);
  if (!findings)
    return sqlite_failure(findings.error());
  if (*findings)
    return std::unexpected(open_failure_new(OpenFailureCode::DB_CORRUPT, **findings, file));
  return Verdict::Usable;
}

// Moves the file and its companions to `target`. The main file goes first: should a companion
// then fail to move, the ones already moved are moved back, so a WAL never ends up apart from
// its database (a WAL beside a new file would be replayed into it).
std::expected<void, OpenFailure> move_aside(const std::filesystem::path& file, const std::filesystem::path& target) {
  constexpr std::array<std::string_view, 3> suffixes = {"", "-wal", "-shm"};
  std::vector<std::string_view> moved;
  for (const std::string_view suffix : suffixes) {
    const std::filesystem::path from = with_suffix(file, suffix);
    std::error_code failure;
    if (!std::filesystem::exists(from, failure))
      continue;
    if (::rename(from.c_str(), with_suffix(target, suffix).c_str()) != 0) {
      const IoError error = IoError::from_errno();
      for (auto back = moved.rbegin(); back != moved.rend(); ++back)
        ::rename(with_suffix(target, *back).c_str(), with_suffix(file, *back).c_str());
      return std::unexpected(open_failure_new(OpenFailureCode::DB_OPEN_FAILED, error.describe(), file));
    }
    moved.push_back(suffix);
  }
  return {};
}

OpenFailure migration_failure(const migrations::MigrateFailure& failure, const std::filesystem::path& file) {
  if (failure.kind == migrations::MigrateFailureKind::BackupFailed)
    return open_failure_new(OpenFailureCode::BACKUP_FAILED, failure.message, file);
  OpenFailure result = open_failure_new(OpenFailureCode::MIGRATION_FAILED,
                                        fmt::format("migration to {}: {}", failure.target, failure.message), file);
  if (failure.backup)
    result.backup = path_text(*failure.backup);
  return result;
}

} // namespace

OpenSteps default_open_steps() {
  // Names written by other programs, older builds or a restored copy are put in form on every
  // open, so nothing downstream meets a name it would refuse.
  TagCleanup clean = [](db::Connection& connection) -> std::expected<std::int64_t, db::DbError> {
    return static_cast<std::int64_t>(TRY(library::clean_tag_names(connection)));
  };
  return OpenSteps{migrations::library_migrations(), library_db::kLibrarySchemaVersion, std::move(clean),
                   [] { return std::chrono::system_clock::now(); }};
}

std::filesystem::path moved_aside_path(const std::filesystem::path& library_file,
                                       std::chrono::system_clock::time_point now) {
  return library_file.parent_path() / fmt::format("tessalytack.old-{}.db", values::format_name_stamp(now));
}

std::expected<OpenedLibrary, OpenFailure> open_library(const LibraryPaths& paths) {
  return open_library(paths, default_open_steps());
}

std::expected<OpenedLibrary, OpenFailure> open_library(const LibraryPaths& paths, const OpenSteps& steps) {
  const std::filesystem::path& file = paths.library_file;
  if (file.has_parent_path()) {
    if (const std::error_code failure = files::create_private_folders(file.parent_path()))
      return std::unexpected(open_failure_new(OpenFailureCode::DB_OPEN_FAILED, IoError{failure, {}}.describe(), file));
  }

  std::optional<std::filesystem::path> moved_aside;
  // A file that cannot even be examined is treated as absent; the working connection then
  // says what is wrong with the place.
  struct stat metadata {};
  if (::stat(file.c_str(), &metadata) == 0) {
    // SQLite would call this a disk I/O error, which reads like failing hardware.
    if (S_ISDIR(metadata.st_mode))
      return std::unexpected(
          open_failure_new(OpenFailureCode::DB_OPEN_FAILED, IoError::from_errno(EISDIR).describe(), file));
    if (TRY(judge_existing_file(file)) == Verdict::EarlierBuild) {
      std::filesystem::path target = moved_aside_path(file, steps.now());
      TRY(move_aside(file, target));
      diag("A library of an earlier build was moved to {}", path_text(target));
      moved_aside = std::move(target);
    }
  }

  db::keep_database_private(file);
  auto opened = open_library_connection(file, db::OpenMode::ReadWriteCreate);
  if (!opened)
    return std::unexpected(open_failure_from_sqlite(opened.error(), file));
  db::Connection connection = std::move(*opened);

  if (auto migrated = migrations::migrate_library(connection, steps.migrations, steps.target, paths.backups_folder);
      !migrated)
    return std::unexpected(migration_failure(migrated.error(), file));

  if (auto sorted = sorting::sort_functions_for_setting(connection); !sorted)
    return std::unexpected(open_failure_from_sqlite(sorted.error(), file));

  if (auto cleaned = clean_tag_names_now(connection, steps.clean_tag_names); !cleaned)
    diag("The tag names were not cleaned: {}", cleaned.error().message);

  return OpenedLibrary{std::move(connection), std::move(moved_aside)};
}

std::expected<void, db::DbError> clean_tag_names_now(db::Connection& connection, const TagCleanup& clean_tag_names) {
  db::Transaction transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  if (clean_tag_names)
    TRY(clean_tag_names(connection));
  return transaction.commit();
}

} // namespace tessalytack::library_state
