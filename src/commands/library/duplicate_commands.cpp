/*
 * Lists duplicate groups, records or removes dismissals, and merges groups, each as one library
 * call whose failure ends the command before an event is made. Dismissals announce a bare change,
 * while a merge names the bookmarks it touched.
 */
#include "commands/library/duplicate_commands.hpp"

#include "base/try.hpp"
#include "library/duplicates/backfill_url_keys.hpp"
#include "library/duplicates/duplicates.hpp"
#include "library/duplicates/merge.hpp"
#include "records/json_form.hpp"

namespace tessalytack::commands {

BodyResult get_duplicates(db::Connection& connection) {
  (void)library::backfill_url_keys(connection);
  // Has to follow the backfill: groups are formed by URL key, so a row keyed just now can already
  // appear in this list.
  return answer(records::to_json(TRY(via_sqlite(library::duplicate_groups(connection)))));
}

BodyResult dismiss_duplicates(db::Connection& connection, std::string_view key, std::span<const std::int64_t> ids) {
  // The event carries null instead of the key, so the page has to ask for the groups again.
  const std::int64_t added = TRY(via_sqlite(library::dismiss_duplicate_rows(connection, key, ids)));
  return answer(added, {Event{events::EventName::duplicates_changed, nullptr}});
}

BodyResult undismiss_duplicates(db::Connection& connection, std::string_view key, std::span<const std::int64_t> ids) {
  const std::int64_t removed = TRY(via_sqlite(library::undismiss_duplicate_rows(connection, key, ids)));
  return answer(removed, {Event{events::EventName::duplicates_changed, nullptr}});
}

BodyResult merge_duplicates(library::UndoJournal& journal, db::Connection& connection,
                            std::span<const records::MergeGroup> groups) {
  const library::MergeDone merged = TRY(via_sqlite(library::merge_duplicates(journal, connection, groups)));
  return answer(records::to_json(merged.result), bookmark_change_events(merged.bookmarks));
}

} // namespace tessalytack::commands
