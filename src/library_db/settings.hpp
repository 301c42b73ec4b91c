// The settings store: text values under text keys in app_settings, and the tag-cleanup
// activity entries kept there. Blocking pool (or the library-open thread), with `conn` held;
// inside the caller's transaction when there is one.
#pragma once

#include "db/connection.hpp"
#include "records/activity.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::library_db {

// The value, or the no-row failure when the key has no row.
[[nodiscard]] std::expected<std::string, db::DbError> read_setting(db::Connection& connection, std::string_view key);

// Inserts or replaces the row; answers the number of rows changed.
[[nodiscard]] std::expected<std::int64_t, db::DbError> write_setting(db::Connection& connection, std::string_view key,
                                                                     std::string_view value);

struct StoredActivityRow {
  std::string key;
  records::StoredActivity entry;
};

// The tag-cleanup activity entries, newest (largest key) first. Rows that cannot be read or
// whose value is no entry are left out.
[[nodiscard]] std::expected<std::vector<StoredActivityRow>, db::DbError> settings_matching(db::Connection& connection);

} // namespace tessalytack::library_db
