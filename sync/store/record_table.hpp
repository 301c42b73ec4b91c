// The synced record kinds that have a table of their own (collections, tags, bookmarks, feeds):
// table, tombstone word, columns with their wire names, the fields a record must carry, and the
// entity number. Constant data; any thread.
#pragma once

#include "sync/protocol/changes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tessalytack::sync {

struct RecordTable {
  std::string_view table;
  // The `kind` of this entity's tombstones.
  std::string_view word;
  // The SQL columns; a column's place is its field number in sync_clock.
  std::span<const std::string_view> columns;
  // The wire names, in the same order.
  std::span<const std::string_view> fields;
  std::span<const std::size_t> required;
  EntityKind entity;
};

extern const RecordTable kCollectionsTable;
extern const RecordTable kTagsTable;
extern const RecordTable kBookmarksTable;
extern const RecordTable kFeedsTable;

// Collections, tags, bookmarks, feeds.
std::span<const RecordTable* const> record_tables();
// None for links and numbers beyond 4.
const RecordTable* table_of_entity(std::int64_t entity);
// By tombstone word; none for any other word.
const RecordTable* table_of_word(std::string_view word);

} // namespace tessalytack::sync
