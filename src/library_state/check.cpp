/*
 * Checks library files before they are copied or accepted. For a copy, a separate read-only
 * connection must pass SQLite's quick check, and that same connection is then handed to the
 * transfer code. A picked file goes through a longer series of tests, from its header values over
 * its triggers and views to the quick check, and the first one that fails decides which problem is
 * reported. A file that passes them all answers with its number of live bookmarks.
 */
#include "library_state/check.hpp"

#include "base/try.hpp"
#include "db/connection_options.hpp"
#include "db/result_codes.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library_db/library_functions.hpp"
#include "library_db/schema.hpp"
#include "transfer/automatic_backup.hpp"
#include "transfer/vacuum_into.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace tessalytack::library_state {

// Three outcomes: nullopt for a sound file, a text for a damaged one, an error when the check
// itself could not run. At most five findings are asked for and joined, so rows "a" and "b" give
// "a; b".
std::expected<std::optional<std::string>, db::DbError> quick_check_library(db::Connection& connection) {
  db::Statement statement = TRY(connection.prepare("PRAGMA quick_check(5)"));
  std::vector<std::string> rows;
  for (;;) {
    const auto stepped = statement.step();
    if (!stepped) {
      // Damage can also make the step itself fail instead of yielding a row. That counts as a
      // finding, so callers see damage and not a failed check.
      if (stepped.error().kind == db::DbErrorKind::Sqlite && stepped.error().primary_code() == db::result_code::corrupt)
        return stepped.error().message;
      return std::unexpected(stepped.error());
    }
    if (!*stepped)
      break;
    rows.push_back(TRY(statement.row().get<std::string>(0)));
  }
  // Only a single "ok" row means sound. No rows at all would give an empty text, which still
  // counts as damage because callers test whether the optional is set, not what it holds.
  if (rows.size() == 1 && rows.front() == "ok")
    return std::nullopt;
  std::string findings;
  for (const std::string& row : rows)
    findings += (findings.empty() ? "" : "; ") + row;
  return findings;
}

std::expected<db::Connection, ReaderRefusal> open_checked_reader(const LibraryPaths& paths) {
  const auto failed = [](const db::DbError& error) {
    return std::unexpected(ReaderRefusal{ReaderRefusalKind::Failed, error.message});
  };
  auto reader = open_library_connection(paths.library_file, db::OpenMode::ReadOnly);
  if (!reader)
    return failed(reader.error());
  const auto findings = quick_check_library(*reader);
  if (!findings)
    return failed(findings.error());
  // The outer layer, tested above, says whether the check ran; this inner one says whether it
  // found something.
  if (*findings)
    return std::unexpected(ReaderRefusal{ReaderRefusalKind::Damaged, **findings});
  // The copy works without the functions; they only serve statements that call them.
  (void)library_db::register_library_functions(*reader);
  return std::move(*reader);
}

std::string damaged_copy_message(const std::string& findings) {
  return "the library is damaged, no copy was made: " + findings;
}

namespace {

// Flattens a refusal to the one text the copy functions return: damage gets the prefix saying that
// no copy was made, any other failure keeps its own message.
std::expected<db::Connection, std::string> checked_reader_for_copy(const LibraryPaths& paths) {
  auto reader = open_checked_reader(paths);
  if (!reader) {
    if (reader.error().kind == ReaderRefusalKind::Damaged)
      return std::unexpected(damaged_copy_message(reader.error().text));
    return std::unexpected(std::move(reader.error().text));
  }
  return std::move(*reader);
}

} // namespace

std::expected<std::filesystem::path, std::string> back_up_library_checked(const LibraryPaths& paths,
                                                                          values::UtcTime now) {
  // A refused reader returns here, before the transfer code is called, so a damaged library never
  // gets as far as a new backup.
  db::Connection reader = TRY(checked_reader_for_copy(paths));
  return transfer::make_manual_backup(reader, paths.backups_folder, now);
}

std::expected<void, std::string> save_library_copy_checked(const LibraryPaths& paths,
                                                           const std::filesystem::path& destination) {
  db::Connection reader = TRY(checked_reader_for_copy(paths));
  return transfer::vacuum_into(reader, destination);
}

std::expected<std::uint32_t, db::DbError> live_bookmark_count(db::Connection& connection) {
  return db::query_value<std::uint32_t>(connection, "SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL");
}

namespace {

// Only SQLite's own corrupt and not-a-database codes give a specific verdict; everything else,
// such as a file that cannot be opened, is merely unreadable.
LibraryProblem problem_from_error(const db::DbError& error) {
  if (error.kind == db::DbErrorKind::Sqlite) {
    if (error.primary_code() == db::result_code::corrupt)
      return ProblemDamaged{error.message};
    if (error.primary_code() == db::result_code::not_a_database)
      return ProblemNotDatabase{};
  }
  return ProblemUnreadable{error.message};
}

// The triggers and views of a file must be exactly those the library's own schema has at the
// file's version: a picked file is opened with the program's SQL functions and migrated, and a
// trigger of its own would run with them.
std::expected<std::optional<std::string>, db::DbError> foreign_schema_object(db::Connection& file,
                                                                             std::int64_t version) {
  // The expected objects come from replaying the schema steps in an empty in-memory database up to
  // the file's own version: a file at version 12 is compared with what steps 1 to 12 create, not
  // with the current schema. At version 0 no step runs, so any trigger or view is foreign.
  db::Connection reference = TRY(db::Connection::open_in_memory());
  TRY(library_db::register_library_functions(reference));
  {
    db::Transaction transaction = TRY(db::Transaction::begin(reference, db::TransactionBehavior::Deferred));
    // The cast cannot truncate, since inspect() has already limited the version to 0 up to
    // kLibrarySchemaVersion. The hooks stay empty because only the schema is compared.
    TRY(library_db::run_schema_steps(reference, 0, static_cast<int>(version), {}));
    TRY(transaction.commit());
  }
  struct Object {
    std::string name;
    std::string text;
  };
  const auto objects = [](db::Connection& connection) {
    // Type, name and SQL are compared as one exact text, so a trigger with a known name but
    // another body is refused too. Without coalesce, a null sql would make the whole text null.
    return db::query_rows(connection,
                          "SELECT name, type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master "
                          "WHERE type IN ('trigger', 'view') ORDER BY name",
                          [](const db::Row& row) -> std::expected<Object, db::DbError> {
                            return Object{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))};
                          });
  };
  std::set<std::string> known;
  for (Object& object : TRY(objects(reference)))
    known.insert(std::move(object.text));
  for (const Object& object : TRY(objects(file)))
    if (!known.contains(object.text))
      return "the file holds a trigger or view that is not the library's: " + object.name;
  return std::nullopt;
}

// The order matters: the application id comes first, so another program's database is reported as
// not ours whatever its version, and the version is bounded on both sides before the schema steps
// are replayed up to it.
std::expected<std::uint32_t, LibraryProblem> inspect(db::Connection& connection) {
  const auto classified = [](const db::DbError& error) { return std::unexpected(problem_from_error(error)); };
  const auto application_id = db::pragma_value<std::int64_t>(connection, "application_id");
  if (!application_id)
    return classified(application_id.error());
  if (*application_id != kLibraryApplicationId)
    return std::unexpected(ProblemNotOurs{});
  const auto version = db::pragma_value<std::int64_t>(connection, "user_version");
  if (!version)
    return classified(version.error());
  // With a current version of 19, a file at 20 stops here and the problem carries both numbers.
  if (*version > library_db::kLibrarySchemaVersion)
    return std::unexpected(ProblemNewer{*version, library_db::kLibrarySchemaVersion});
  if (*version < 0)
    return std::unexpected(ProblemDamaged{negative_version_detail(*version)});
  const auto foreign = foreign_schema_object(connection, *version);
  if (!foreign)
    return classified(foreign.error());
  if (*foreign)
    return std::unexpected(ProblemDamaged{**foreign});
  const auto findings = quick_check_library(connection);
  if (!findings)
    return classified(findings.error());
  if (*findings)
    return std::unexpected(ProblemDamaged{**findings});
  const auto count = live_bookmark_count(connection);
  if (!count)
    return classified(count.error());
  return *count;
}

} // namespace

std::string negative_version_detail(std::int64_t version) {
  return fmt::format("user_version {} is no schema of the library", version);
}

// SQLite may notice that a file is no database on opening or only at the first read, so both paths
// classify their errors through problem_from_error and give the same answer.
std::expected<std::uint32_t, LibraryProblem> inspect_library_file(const std::filesystem::path& path) {
  auto connection = open_library_connection(path, db::OpenMode::ReadOnly);
  if (!connection)
    return std::unexpected(problem_from_error(connection.error()));
  return inspect(*connection);
}

} // namespace tessalytack::library_state
