/*
 * Reads and writes single app_settings rows through the db helpers; a failed read looks like an
 * absent value, while a failed write is reported.
 */
#include "sorting/sort_settings.hpp"

#include "db/rows.hpp"

namespace tessalytack::sorting {

std::optional<std::string> read_sort_setting(db::Connection& connection, std::string_view key) {
  auto value = db::query_value<std::string>(connection, "SELECT value FROM app_settings WHERE key=?1", key);
  return value ? std::optional(std::move(*value)) : std::nullopt;
}

std::expected<void, db::DbError> write_sort_setting(db::Connection& connection, std::string_view key,
                                                    std::string_view value) {
  // Writing an existing key replaces its value in place, so no duplicate row appears.
  TRY(db::execute(
      connection,
      "INSERT INTO app_settings (key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
      value));
  return {};
}

} // namespace tessalytack::sorting
