/*
 * Tallies where the other live, filed bookmarks of the same domain are kept and puts forward the
 * collection holding most of them. suggest_collection_for fills the tally even when no collection
 * stands out; suggestion_of then lets through only a clear one.
 */
#include "library/collections/collection_suggestion.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"

#include <utility>
#include <vector>

namespace tessalytack::library {
namespace {

// Biggest first; equal numbers by the lower collection id, so the answer is stable.
constexpr std::string_view kSiteCollections = "SELECT o.collection_id, count(*) FROM bookmarks b "
                                              "JOIN bookmarks o ON o.domain = b.domain AND o.id <> b.id "
                                              "AND o.deleted_at IS NULL AND o.collection_id IS NOT NULL "
                                              "WHERE b.id = ?1 "
                                              "GROUP BY o.collection_id ORDER BY count(*) DESC, o.collection_id";

} // namespace

std::expected<SuggestionTally, db::DbError> suggest_collection_for(db::Connection& connection,
                                                                   std::int64_t bookmark_id) {
  // No rows come back when the bookmark is missing, has a NULL domain, or shares its domain with
  // no live, filed bookmark.
  const auto rows = TRY(db::query_rows(
      connection, kSiteCollections,
      [](const db::Row& row) -> std::expected<std::pair<std::int64_t, std::int64_t>, db::DbError> {
        return std::pair{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::int64_t>(1))};
      },
      bookmark_id));
  SuggestionTally tally;
  if (rows.empty())
    return tally;
  // `filed` sums all the collections, so it is the base for the majority test.
  for (const auto& [collection, count] : rows)
    tally.filed += count;
  tally.collection_id = rows.front().first;
  tally.count = rows.front().second;
  // Needs two bookmarks and more than half. Counts 3 and 2 give 6 > 5, clear; 3, 2 and 1 give 6 >
  // 6, not clear; a lone bookmark fails the first test.
  tally.clear = tally.count >= 2 && 2 * tally.count > tally.filed;
  return tally;
}

std::optional<records::CollectionSuggestion> suggestion_of(const SuggestionTally& tally) {
  if (!tally.clear)
    return std::nullopt;
  return records::CollectionSuggestion{
      .collection_id = tally.collection_id, .count = tally.count, .filed = tally.filed};
}

} // namespace tessalytack::library
