// The journaled writes of the assistant bridge's bookmark tools (move, favourite, add tags) and of
// saving a feed item onto a bookmark that already exists. Blocking pool only, with the connection
// lock and then the journal lock held.
#pragma once

#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "library/undo/journaled.hpp"
#include "records/edits.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::library {

// The collection to put the bookmark in; none takes it out of every collection.
struct FieldCollection {
  std::optional<std::int64_t> id;
};
struct FieldFavorite {
  bool on = false;
};
// Names to add; the bookmark keeps its other tags.
struct FieldTags {
  std::vector<std::string> names;
};
using JournalFieldEdit = std::variant<FieldCollection, FieldFavorite, FieldTags>;

// In one transaction; a trashed or missing bookmark fails with the no-row error. An edit that
// changes nothing writes nothing and answers the bookmark as it was.
[[nodiscard]] std::expected<records::Bookmark, db::DbError>
apply_journal_fields(db::Connection& connection, std::int64_t id, const JournalFieldEdit& edit);

[[nodiscard]] std::expected<Journaled, db::DbError> journaled_mcp_edit(UndoJournal& journal, db::Connection& connection,
                                                                       records::UndoAction action, std::int64_t id,
                                                                       const JournalFieldEdit& edit);

enum class FeedItemPlace { library, reading, inbox };

// Brings the existing bookmark out of the trash into the place, marks it a favourite when asked,
// and answers it as it is now.
[[nodiscard]] std::expected<Journaled, db::DbError>
journaled_save_feed_item(UndoJournal& journal, db::Connection& connection, records::UndoAction action, std::int64_t id,
                         FeedItemPlace place, bool favorite);

} // namespace tessalytack::library
