/*
 * Proposes a collection for a bookmark and fills a new library with starter collections and links.
 * The seeding of links exists twice: one body works on a connection it is given and returns its
 * event with the answer, the other takes the database state, runs the seeding as its own library
 * step, sends the event itself and then starts fetching previews.
 */
#include "commands/library/starter_commands.hpp"

#include "base/try.hpp"
#include "commands/pages/preview_task.hpp"
#include "commands/with_library.hpp"
#include "library/bookmarks/starter.hpp"
#include "library/bookmarks/starter_previews.hpp"
#include "library/collections/collection_suggestion.hpp"
#include "records/json_form.hpp"

namespace tessalytack::commands {

BodyResult suggest_collection(db::Connection& connection, std::int64_t id) {
  const auto tally = TRY(via_sqlite(library::suggest_collection_for(connection, id)));
  // The query only gathers the tally; whether one collection leads is decided here, and no leader
  // becomes null.
  const auto suggestion = library::suggestion_of(tally);
  return answer(suggestion ? records::to_json(*suggestion) : Json(nullptr));
}

BodyResult get_starter_links(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(library::starter_links_saved(connection)))));
}

BodyResult create_starter_collections(db::Connection& connection, std::span<const std::string> names) {
  return answer(records::to_json(TRY(via_sqlite(library::seed_starter_collections(connection, names)))));
}

BodyResult create_starter_library(db::Connection& connection, std::span<const std::string> names,
                                  std::span<const records::StarterLink> links) {
  const records::StarterResult seeded = TRY(via_sqlite(library::seed_starter_library(connection, names, links)));
  std::vector<Event> events;
  // Judged by the links saved, not those asked for: a call that created only collections sends no
  // event.
  if (!seeded.links.empty())
    events.push_back(library_invalidated());
  return answer(records::to_json(seeded), std::move(events));
}

std::expected<Json, error::CommandError>
create_starter_library_with_previews(const App& app, std::shared_ptr<library_db::DbState> state,
                                     std::vector<std::string> names, std::vector<records::StarterLink> links) {
  // The state is copied into this call because the preview task still needs it afterwards. The
  // lambda may borrow names and links, as the result is awaited here.
  const records::StarterResult seeded = TRY(with_library(
      state, [&](db::Connection& connection) { return library::seed_starter_library(connection, names, links); }));
  // With no saved link there is nothing to preview, so neither the reload nor the task is started.
  if (seeded.links.empty())
    return records::to_json(seeded);
  // Sent before the task starts, so the reload request precedes the changes that the previews
  // announce.
  app.events().library_invalidated();
  start_preview_task(app, std::move(state), library::starter_preview_targets(seeded.links));
  return records::to_json(seeded);
}

} // namespace tessalytack::commands
