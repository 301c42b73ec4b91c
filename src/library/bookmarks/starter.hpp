// The starter library: the few collections and suggested links a new library is given once, in
// the person's language as the interface supplies them. A new library carries the setting
// "starter_collections" ('pending'); the seeding removes it in the transaction that creates the
// collections and links, so a request that comes again later finds nothing to do.
// Blocking pool, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "records/library.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::library {

struct StarterStyle {
  std::string_view color;
  std::string_view icon;
};

// Tied to the positions of the names: a blank name still uses up its style.
inline constexpr std::array<StarterStyle, 3> kStarterStyles = {
    StarterStyle{"blue", "code"}, StarterStyle{"terracotta", "palette"}, StarterStyle{"green", "book-open"}};

// Both empty when the library is not pending. Otherwise, in one transaction of its own: the first
// three names (trimmed; blank ones skipped) as top-level collections, then the links from the
// last to the first, so that newest first they read in the order given; a link that is no web
// link, has a blank title or whose address is saved already is skipped. Any failure, such as a
// name another collection has, rolls everything back and the library stays pending.
[[nodiscard]] std::expected<records::StarterResult, db::DbError>
seed_starter_library(db::Connection& connection, std::span<const std::string> names,
                     std::span<const records::StarterLink> links);

[[nodiscard]] std::expected<std::vector<records::Collection>, db::DbError>
seed_starter_collections(db::Connection& connection, std::span<const std::string> names);

// The ids of the starter bookmarks that still have a row (trashed ones included), ascending.
[[nodiscard]] std::expected<std::vector<std::int64_t>, db::DbError> starter_links_saved(db::Connection& connection);

} // namespace tessalytack::library
