// The matching and address functions of the library's SQL: zq_contains, zq_search_text,
// zq_url_key and zq_domain, and zq_feed_match of the feed cache. They run on the thread that steps the statement.
#pragma once

#include "db/connection.hpp"

#include <expected>

namespace tessalytack::library_db {

// zq_contains(needle, value, …): 1 when the needle occurs in one of the text values regardless
// of letter case (ё/е and σ/ς alike); non-text values are skipped, invalid UTF-8 fails.
[[nodiscard]] std::expected<void, db::DbError> register_contains(db::Connection& connection);

// zq_search_text(value): a text as the search index holds it: NULL as "", and "ё"/"Ё" written
// "е"/"Е" so that either spelling finds the other. Other values as their text.
[[nodiscard]] std::expected<void, db::DbError> register_search_text(db::Connection& connection);

// zq_url_key(address): the address key or NULL; zq_domain(address): the host without "www.",
// or "unknown". Both take text only.
[[nodiscard]] std::expected<void, db::DbError> register_address_functions(db::Connection& connection);

// zq_feed_match(needle, value, …): 1 when the folded needle occurs in a folded text value;
// invalid UTF-8 is replaced, not refused. For the feed cache's connections only.
[[nodiscard]] std::expected<void, db::DbError> register_feed_match(db::Connection& connection);

} // namespace tessalytack::library_db
