// The collection to propose for a bookmark: the one that most other live bookmarks of its site are
// filed in, when it clearly leads. Read-only. Blocking pool, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace tessalytack::library {

struct SuggestionTally {
  // The top collection holds at least two of the site's filed bookmarks and more than half.
  bool clear = false;
  std::int64_t collection_id = 0;
  std::int64_t count = 0;
  // The other live bookmarks of the site that are in any collection.
  std::int64_t filed = 0;
};

// Only the bookmark's domain matters: its own collection and trash state do not, and an id that
// names no bookmark tallies nothing.
[[nodiscard]] std::expected<SuggestionTally, db::DbError> suggest_collection_for(db::Connection& connection,
                                                                                 std::int64_t bookmark_id);

// The answer of the suggestion command: the record when the tally is clear, else none (null).
[[nodiscard]] std::optional<records::CollectionSuggestion> suggestion_of(const SuggestionTally& tally);

} // namespace tessalytack::library
