// The collections store: listing in tree order with counts, creating, renaming, restyling, and the
// lookups of names and parents that other areas use. Blocking pool only, with the connection lock
// held. Functions that check before they write run in a savepoint of their own, so they can be
// called inside or outside the caller's transaction and leave nothing behind on a refusal.
#pragma once

#include "db/connection.hpp"
#include "library/collections/collection_error.hpp"
#include "library/collections/collection_tree.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::library {

// The order of the collections of one parent: placed ones by key, then the unplaced by name in the
// sort language, then by id.
inline constexpr std::string_view kSiblingOrder = "position_key IS NULL, position_key, zq_sort_key(name), id";

// Every collection, each parent before its children, siblings in sibling order. Damaged parents
// (itself, missing, a loop) never hide or repeat a collection.
[[nodiscard]] std::expected<std::vector<records::Collection>, db::DbError> list_collections(db::Connection& connection);

// Creation as the interface asks for it: the name trimmed and not empty, colour and icon from the
// lists, the name free, the parent present and less than three levels deep.
[[nodiscard]] std::expected<records::Collection, CollectionError>
create_collection_checked(db::Connection& connection, std::string_view name, std::optional<std::int64_t> parent_id,
                          std::optional<std::string_view> color, std::optional<std::string_view> icon);
// The same, stamped `now` (timestamp text) instead of the real-time clock's reading; so is the
// `now` form of the bare insert.
[[nodiscard]] std::expected<records::Collection, CollectionError>
create_collection_checked(db::Connection& connection, std::string_view name, std::optional<std::int64_t> parent_id,
                          std::optional<std::string_view> color, std::optional<std::string_view> icon,
                          std::string_view now);

// The bare insert, after the last placed sibling (unplaced when no sibling is placed). The caller
// has checked the name, the style and the parent.
[[nodiscard]] std::expected<records::Collection, db::DbError>
create_collection_row(db::Connection& connection, std::string_view name, std::optional<std::int64_t> parent_id,
                      std::optional<std::string_view> color, std::optional<std::string_view> icon);
[[nodiscard]] std::expected<records::Collection, db::DbError>
create_collection_row(db::Connection& connection, std::string_view name, std::optional<std::int64_t> parent_id,
                      std::optional<std::string_view> color, std::optional<std::string_view> icon,
                      std::string_view now);

[[nodiscard]] std::expected<void, CollectionError> rename_collection_row(db::Connection& connection, std::int64_t id,
                                                                         std::string_view name);

// An absent colour or icon clears it.
[[nodiscard]] std::expected<void, CollectionError> set_collection_style_row(db::Connection& connection, std::int64_t id,
                                                                            std::optional<std::string_view> color,
                                                                            std::optional<std::string_view> icon);

// The id the next new collection gets: ids are never reused, so one past the greatest ever given.
[[nodiscard]] std::expected<std::int64_t, db::DbError> next_collection_id_value(db::Connection& connection);

// Whether a collection other than `except` has the name in Unicode lower case, anywhere in the tree.
[[nodiscard]] std::expected<bool, db::DbError> collection_name_in_use(db::Connection& connection, std::string_view name,
                                                                      std::optional<std::int64_t> except);

[[nodiscard]] std::expected<CollectionParentMap, db::DbError> collection_parent_map(db::Connection& connection);

// The names from the top-level ancestor down to the collection; empty for an unknown id.
[[nodiscard]] std::expected<std::vector<std::string>, db::DbError> collection_names(db::Connection& connection,
                                                                                    std::int64_t id);

} // namespace tessalytack::library
