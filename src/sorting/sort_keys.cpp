#include "sorting/sort_keys.hpp"

#include "base/try.hpp"
#include "sorting/raw_sql.hpp"
#include "sorting/sort_functions.hpp"

#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unicode/ulocdata.h>
#include <unicode/uversion.h>

#include <fmt/format.h>

namespace tessalytack::sorting {

namespace {

// Keys written by ICU 72.1 (collation runtime and root 153.120, CLDR 42) carry this text.
constexpr std::string_view kVersionText = "2.4.0";
constexpr std::string_view kRecordedCollation = "153.120";
constexpr std::string_view kRecordedCldr = "42.0";

std::string version_string(const UVersionInfo version) {
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

std::string running_collation() {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* root = ucol_open("", &status);
  UVersionInfo version{};
  if (U_SUCCESS(status))
    ucol_getVersion(root, version);
  ucol_close(root);
  return version_string(version);
}

std::string running_cldr() {
  UVersionInfo version{};
  UErrorCode status = U_ZERO_ERROR;
  ulocdata_getCLDRVersion(version, &status);
  return version_string(version);
}

std::string current_version() {
  const std::string collation = running_collation();
  const std::string cldr = running_cldr();
  if (collation == kRecordedCollation && cldr == kRecordedCldr)
    return std::string(kVersionText);
  // Another ICU may order texts differently: a text of its own makes the stored keys out of date.
  UVersionInfo icu{};
  u_getVersion(icu);
  return fmt::format("{}+icu{}-collation{}-cldr{}", kVersionText, version_string(icu), collation, cldr);
}

constexpr std::string_view kTitleIndex = "idx_bookmarks_title";
constexpr std::string_view kIndexQuery = "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND name IN "
                                         "('idx_bookmarks_title', 'idx_bookmarks_site')";

// A savepoint that is rolled back and released unless it was released first. A savepoint rather than
// BEGIN, so that a caller already inside a transaction can ask for the keys too.
class KeySavepoint {
public:
  static std::expected<KeySavepoint, SqliteFailure> begin(sqlite3* connection) {
    TRY(execute(connection, "SAVEPOINT sort_keys"));
    return KeySavepoint(connection);
  }
  KeySavepoint(KeySavepoint&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  KeySavepoint& operator=(KeySavepoint&&) = delete;
  ~KeySavepoint() {
    // A full disk can make SQLite roll the transaction back itself; then there is nothing to undo.
    if (connection_ != nullptr && !sqlite3_get_autocommit(connection_))
      (void)execute(connection_, "ROLLBACK TO sort_keys; RELEASE sort_keys");
  }

  [[nodiscard]] std::expected<void, SqliteFailure> release() {
    TRY(execute(connection_, "RELEASE sort_keys"));
    connection_ = nullptr;
    return {};
  }

private:
  explicit KeySavepoint(sqlite3* connection) : connection_(connection) {}
  sqlite3* connection_;
};

std::expected<void, SqliteFailure> rebuild(sqlite3* connection, std::string_view tag) {
  auto savepoint = TRY(KeySavepoint::begin(connection));
  const auto query = TRY(prepare(connection, kIndexQuery));
  const std::vector<SortIndex> indexes = TRY(collect_sort_index_rows(query.get()));
  // Updating every key under its index costs far more than building the index again afterwards.
  for (const SortIndex& index : indexes)
    TRY(execute(connection,
                index.name == kTitleIndex ? "DROP INDEX idx_bookmarks_title" : "DROP INDEX idx_bookmarks_site"));
  TRY(recompute_sort_keys(connection));
  for (const SortIndex& index : indexes)
    TRY(execute(connection, index.sql));
  TRY(write_setting(connection, "sort_language", tag));
  TRY(write_setting(connection, "sort_keys", sort_keys_version()));
  TRY(savepoint.release());
  return {};
}

} // namespace

const std::string& sort_keys_version() {
  static const std::string version = current_version();
  return version;
}

std::expected<void, SqliteFailure> recompute_sort_keys(sqlite3* connection) {
  return execute(connection, "UPDATE bookmarks SET title_key = zq_sort_key(title), site_key = zq_site_key(domain)");
}

std::expected<std::vector<SortIndex>, SqliteFailure> collect_sort_index_rows(sqlite3_stmt* statement) {
  std::vector<SortIndex> rows;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    if (name == nullptr || sql == nullptr)
      return std::unexpected(SqliteFailure{SQLITE_MISMATCH, "an index row without its name or definition"});
    rows.push_back(SortIndex{name, sql});
  }
  if (step != SQLITE_DONE)
    return std::unexpected(failure_of(sqlite3_db_handle(statement)));
  return rows;
}

std::expected<bool, SqliteFailure> ensure_sort_keys(sqlite3* connection, std::string_view tag) {
  const auto stored_language = read_setting_or_none(connection, "sort_language");
  const auto stored_version = read_setting_or_none(connection, "sort_keys");
  TRY(register_sort_functions(connection, tag));
  if (stored_language == tag && stored_version == sort_keys_version())
    return false;
  if (auto rebuilt = rebuild(connection, tag); !rebuilt) {
    (void)register_sort_functions(connection, stored_language ? std::string_view(*stored_language) : "en");
    return std::unexpected(rebuilt.error());
  }
  return true;
}

} // namespace tessalytack::sorting
