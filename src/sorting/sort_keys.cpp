/*
 * Decides whether the stored bookmark keys still fit the requested language and the running ICU,
 * and remakes them when they do not. The key functions are registered first, because the rebuild's
 * UPDATE calls them through SQL on the same connection. Dropping indexes, recomputing, recreating
 * indexes and recording the new settings share one savepoint.
 */
#include "sorting/sort_keys.hpp"

#include "base/try.hpp"
#include "db/transaction.hpp"
#include "sorting/sort_functions.hpp"
#include "sorting/sort_settings.hpp"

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
  // If the collator cannot be opened the version stays zero and reads "0.0", which differs from
  // the recorded collation.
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

// An ICU whose collation and CLDR both match the recorded ones gets the plain text, whatever its
// own release number.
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
// The rebuild takes any name other than kTitleIndex for the site index, so a name added here needs
// its own DROP there.
constexpr std::string_view kIndexQuery = "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND name IN "
                                         "('idx_bookmarks_title', 'idx_bookmarks_site')";

std::expected<void, db::DbError> rebuild(db::Connection& connection, std::string_view tag) {
  // A savepoint rather than BEGIN, so that a caller inside a transaction can ask for keys too.
  auto savepoint = TRY(db::Savepoint::begin(connection, "sort_keys"));
  std::vector<SortIndex> indexes;
  {
    // The rows are copied out before the drops, since SQLite refuses to drop an index while a read
    // is unfinished. An index not found is neither dropped nor created.
    auto query = TRY(connection.prepare(kIndexQuery));
    indexes = TRY(collect_sort_index_rows(query));
  }
  // Updating every key under its index costs far more than building the index again afterwards.
  for (const SortIndex& index : indexes)
    TRY(connection.execute_batch(index.name == kTitleIndex ? "DROP INDEX idx_bookmarks_title"
                                                           : "DROP INDEX idx_bookmarks_site"));
  TRY(recompute_sort_keys(connection));
  for (const SortIndex& index : indexes)
    TRY(connection.execute_batch(index.sql));
  TRY(write_sort_setting(connection, "sort_language", tag));
  TRY(write_sort_setting(connection, "sort_keys", sort_keys_version()));
  TRY(savepoint.commit());
  return {};
}

} // namespace

const std::string& sort_keys_version() {
  // Worked out on the first call and kept for the life of the process.
  static const std::string version = current_version();
  return version;
}

std::expected<void, db::DbError> recompute_sort_keys(db::Connection& connection) {
  // One title or domain that is not text, such as NULL, or is not valid UTF-8 makes its key
  // function fail, and the whole UPDATE with it.
  return connection.execute_batch(
      "UPDATE bookmarks SET title_key = zq_sort_key(title), site_key = zq_site_key(domain)");
}

std::expected<std::vector<SortIndex>, db::DbError> collect_sort_index_rows(db::Statement& statement) {
  std::vector<SortIndex> rows;
  while (TRY(statement.step())) {
    const db::Row row = statement.row();
    rows.push_back(SortIndex{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))});
  }
  return rows;
}

std::expected<bool, db::DbError> ensure_sort_keys(db::Connection& connection, std::string_view tag) {
  const auto stored_language = read_sort_setting(connection, "sort_language");
  const auto stored_version = read_sort_setting(connection, "sort_keys");
  // Needed even when the keys are current: the functions belong to the connection, not to the
  // database file.
  TRY(register_sort_functions(connection, tag));
  // The tags are compared as text, so a stored "de" does not match "de-DE", and an absent setting
  // matches nothing.
  if (stored_language == tag && stored_version == sort_keys_version())
    return false;
  if (auto rebuilt = rebuild(connection, tag); !rebuilt) {
    (void)register_sort_functions(connection, stored_language ? std::string_view(*stored_language) : "en");
    return std::unexpected(rebuilt.error());
  }
  return true;
}

} // namespace tessalytack::sorting
