// The two settings of the stored sort keys, sort_language and sort_keys, in app_settings.
// The connection's thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sorting {

// The stored text; none when the key has no row or cannot be read, which at worst causes a
// needless rebuild of the keys.
[[nodiscard]] std::optional<std::string> read_sort_setting(db::Connection& connection, std::string_view key);

[[nodiscard]] std::expected<void, db::DbError> write_sort_setting(db::Connection& connection, std::string_view key,
                                                                  std::string_view value);

} // namespace tessalytack::sorting
