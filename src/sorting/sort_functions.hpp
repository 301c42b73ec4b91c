// The collation-key SQL functions of a library connection: zq_sort_key(text) and zq_site_key(domain),
// each a BLOB that compares byte by byte in the order of the language's collator. Both are innocuous
// (the schema's triggers call them) and not deterministic (a later registration changes their keys).
// The connection's thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <string_view>

namespace tessalytack::sorting {

// Registers zq_sort_key, then zq_site_key, each with its own collator for the tag, replacing earlier
// registrations; stops at the first failure. Statements of the connection that were left part way
// through their rows are reset first, since SQLite replaces no function while one runs.
[[nodiscard]] std::expected<void, db::DbError> register_sort_functions(db::Connection& connection,
                                                                       std::string_view tag);

// Registers the functions for the stored sort_language, or "en" when it is absent or unreadable.
[[nodiscard]] std::expected<void, db::DbError> sort_functions_for_setting(db::Connection& connection);

// The part of a domain that its site key is made of: without one leading "www." in any ASCII case.
[[nodiscard]] std::string_view site_key_text(std::string_view domain);

} // namespace tessalytack::sorting
