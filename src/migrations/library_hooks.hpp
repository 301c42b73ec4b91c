// The data work of the library's migrations that is not schema: the first settings of a new
// library, the URL keys of migration 5 and the collection position keys of migration 10.
// Each runs inside the migration transaction, on the thread that holds the connection.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <string>

namespace tessalytack::migrations {

// "ZQTK" read as a big-endian 32-bit integer: the library file's application id.
inline constexpr std::int32_t kLibraryApplicationId = 0x5A51544B;

// 64 lower-case hexadecimal digits: two random version-4 UUIDs without hyphens, from the
// system's secure random source.
[[nodiscard]] std::string new_capture_token();

// The settings a new library starts with (starter collections pending, a fresh capture token,
// close to tray on) and its application id.
[[nodiscard]] std::expected<void, db::DbError> seed_new_library(db::Connection& connection);

// Fills bookmarks.url_key from each address (NULL where the address has none).
[[nodiscard]] std::expected<void, db::DbError> fill_url_keys_at_migration(db::Connection& connection);

// Turns the old numeric sidebar order into position keys. Nothing is written when no collection
// has a position; otherwise every collection gets a key: those with a position first, in its
// order, ties and the rest by name in the library's sort language, then by id.
[[nodiscard]] std::expected<void, db::DbError> fill_position_keys_at_migration(db::Connection& connection);

} // namespace tessalytack::migrations
