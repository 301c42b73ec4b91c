// The browser extension's search and saved-address lookup: small answers built for one JSON line
// back to the extension. Read-only. Blocking pool, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "records/quick_search.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string_view>

namespace tessalytack::library {

inline constexpr std::size_t kQuickSearchChars = 500;
inline constexpr std::uint32_t kQuickSearchPage = 50;

// The first page of the filter's matches, newest first, with the counts of the search over the
// whole library and per collection: {"counts", "items", "more", "ok"}. Keys of every object come
// in byte order (nlohmann::json keeps them sorted). A blank text searches nothing: the page lists
// the filter's bookmarks and the counts cover the library.
[[nodiscard]] std::expected<nlohmann::json, db::DbError> quick_search(db::Connection& connection, std::string_view text,
                                                                      const records::Filter& filter);

// {"ok": true, "saved": …}: whether a live bookmark has exactly the trimmed address (no URL-key
// normalisation: the extension asks about the page it is on, as it is written).
[[nodiscard]] std::expected<nlohmann::json, db::DbError> url_exists_live(db::Connection& connection,
                                                                         std::string_view address);

// Runs the prepared lookup with the address bound to ?1 and reads its one boolean column.
[[nodiscard]] std::expected<bool, db::DbError> quick_search_saved(db::Statement& statement, std::string_view address);

} // namespace tessalytack::library
