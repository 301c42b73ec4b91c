// The program's own SQL functions on a connection that writes the library: the library's
// triggers call them, so they are registered before the first statement.
// Used by the thread that holds the connection.
#pragma once

#include "db/connection.hpp"

#include <expected>

namespace tessalytack::library_db {

// Registers, in this order, stopping at the first failure (those before it stay registered):
// zq_contains, zq_url_key, zq_domain; zq_index_now and zq_index_control over a fresh pause
// state; zq_in_id_set; the sync capture functions for the library's replica; zq_sort_key and zq_site_key for
// "en"; and unhex, which Debian's SQLite lacks.
[[nodiscard]] std::expected<void, db::DbError> register_library_functions(db::Connection& connection);

} // namespace tessalytack::library_db
