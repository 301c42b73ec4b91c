/*
 * Describes the four kinds of record that sync as table rows, and finds a description by entity
 * number or by word. Columns, wire fields and required positions are tied together by index, so
 * the order of the lists matters as much as their content. Links have no table here, so a lookup
 * for them gives null.
 */
#include "sync/store/record_table.hpp"

namespace tessalytack::sync {

namespace {

// record_group finds a column's clock by its position in these lists, so a column moved or
// inserted in the middle would be paired with another column's clock.
constexpr std::array<std::string_view, 5> kCollectionColumns = {"name", "color", "icon", "position_key", "parent_id"};
constexpr std::array<std::string_view, 1> kTagColumns = {"name"};
constexpr std::array<std::string_view, 17> kBookmarkColumns = {
    "url",         "title",         "description",      "image_url",  "favicon_url", "notes",
    "is_favorite", "collection_id", "triaged_at",       "deleted_at", "source",      "source_name",
    "created_at",  "reading_at",    "reading_progress", "read_at",    "site_name"};
constexpr std::array<std::string_view, 3> kFeedColumns = {"url", "title", "destination"};

constexpr std::array<std::size_t, 1> kCollectionRequired = {0};
constexpr std::array<std::size_t, 1> kTagRequired = {0};
// Positions in kBookmarkColumns: url, title, is_favorite, created_at and reading_progress.
constexpr std::array<std::size_t, 5> kBookmarkRequired = {0, 1, 6, 12, 14};
constexpr std::array<std::size_t, 2> kFeedRequired = {0, 2};

// A column added without its wire field stops the build here.
static_assert(kCollectionColumns.size() == kCollectionFields.size());
static_assert(kBookmarkColumns.size() == kBookmarkFields.size());
static_assert(kFeedColumns.size() == kFeedFields.size());

} // namespace

const RecordTable kCollectionsTable{"collections",     "collection",        kCollectionColumns,
                                    kCollectionFields, kCollectionRequired, EntityKind::Collection};
const RecordTable kTagsTable{"tags", "tag", kTagColumns, kTagFields, kTagRequired, EntityKind::Tag};
const RecordTable kBookmarksTable{"bookmarks",     "bookmark",        kBookmarkColumns,
                                  kBookmarkFields, kBookmarkRequired, EntityKind::Bookmark};
const RecordTable kFeedsTable{"feeds", "feed", kFeedColumns, kFeedFields, kFeedRequired, EntityKind::Feed};

std::span<const RecordTable* const> record_tables() {
  // Static because the returned span only points to the array.
  static const std::array<const RecordTable*, 4> tables = {&kCollectionsTable, &kTagsTable, &kBookmarksTable,
                                                           &kFeedsTable};
  return tables;
}

const RecordTable* table_of_entity(std::int64_t entity) {
  for (const auto* table : record_tables())
    if (static_cast<std::int64_t>(table->entity) == entity)
      return table;
  return nullptr;
}

const RecordTable* table_of_word(std::string_view word) {
  for (const auto* table : record_tables())
    if (table->word == word)
      return table;
  return nullptr;
}

} // namespace tessalytack::sync
