// The bodies of the commands that help a person file links: the starter collections and links of
// a new library, and the collection proposed for a bookmark. Blocking pool only, with the
// connection lock held.
#pragma once

#include "commands/app.hpp"
#include "commands/body_answer.hpp"
#include "db/connection.hpp"
#include "library_db/db_state.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace tessalytack::commands {

// The suggestion, or null when no collection clearly leads.
[[nodiscard]] BodyResult suggest_collection(db::Connection& connection, std::int64_t id);

[[nodiscard]] BodyResult get_starter_links(db::Connection& connection);
[[nodiscard]] BodyResult create_starter_collections(db::Connection& connection, std::span<const std::string> names);

// Asks the page to reload once at least one link was saved.
[[nodiscard]] BodyResult create_starter_library(db::Connection& connection, std::span<const std::string> names,
                                                std::span<const records::StarterLink> links);

// The command: the seeding above, then, once answered, the saved links' page previews fetched
// one after another, each stored one told as "bookmark-changed".
[[nodiscard]] std::expected<Json, error::CommandError>
create_starter_library_with_previews(const App& app, std::shared_ptr<library_db::DbState> state,
                                     std::vector<std::string> names, std::vector<records::StarterLink> links);

} // namespace tessalytack::commands
