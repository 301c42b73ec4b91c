// Moving a collection within the tree and deleting one while keeping its children. Each runs in
// a savepoint of its own: a refusal or a failure writes nothing.
// Blocking pool only, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "library/collections/collection_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace tessalytack::library {

// Gives the collection the parent (none: the top level) and the place before the sibling
// `before` (none: the end). Writes one row when the neighbouring keys leave room, else repairs
// the keys of the whole sibling list. A tree already deeper than three levels may be reordered
// as long as its lowest level does not go further down.
[[nodiscard]] std::expected<void, CollectionError> move_collection_row(db::Connection& connection, std::int64_t id,
                                                                       std::optional<std::int64_t> parent_id,
                                                                       std::optional<std::int64_t> before);

// Deletes the collection: its children move up into its place, its bookmarks (trashed ones too)
// become unfiled, and a tombstone records the deletion. An unknown id changes nothing.
[[nodiscard]] std::expected<void, db::DbError> delete_collection_row(db::Connection& connection, std::int64_t id);
// The same, stamped `now` (timestamp text) instead of the real-time clock's reading.
[[nodiscard]] std::expected<void, db::DbError> delete_collection_row(db::Connection& connection, std::int64_t id,
                                                                     std::string_view now);

} // namespace tessalytack::library
