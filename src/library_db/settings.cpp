/*
 * Reads and upserts text settings in app_settings, and lists the activity entries stored in the
 * same table under a shared key prefix, parsing each value on the way out.
 */
#include "library_db/settings.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"

#include <algorithm>

namespace tessalytack::library_db {

std::expected<std::string, db::DbError> read_setting(db::Connection& connection, std::string_view key) {
  return db::query_value<std::string>(connection, "SELECT value FROM app_settings WHERE key=?1", key);
}

std::expected<std::int64_t, db::DbError> write_setting(db::Connection& connection, std::string_view key,
                                                       std::string_view value) {
  // The conflict clause relies on key being unique: a second write to the same key changes the
  // existing row in place, excluded.value being the new text.
  return db::execute(connection,
                     "INSERT INTO app_settings (key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET "
                     "value=excluded.value",
                     key, value);
}

std::expected<std::vector<StoredActivityRow>, db::DbError> settings_matching(db::Connection& connection) {
  db::CachedStatement statement =
      TRY(connection.prepare_cached("SELECT key, value FROM app_settings WHERE key GLOB ?1 ORDER BY key"));
  TRY(statement->bind_all(std::string(records::activity_key_prefix) + "*"));
  std::vector<StoredActivityRow> rows;
  while (TRY(statement->step())) {
    const db::Row row = statement->row();
    auto key = row.get<std::string>(0);
    auto value = row.get<std::string>(1);
    // One unreadable row is skipped, but a failing step ends the whole call with its error and
    // drops the rows gathered so far.
    if (!key || !value)
      continue;
    auto entry = records::read_stored_activity(*value);
    if (!entry)
      continue;
    rows.push_back(StoredActivityRow{std::move(*key), std::move(*entry)});
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

} // namespace tessalytack::library_db
