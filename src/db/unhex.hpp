// unhex(X) and unhex(X, Y) as SQLite 3.41 defines them. Debian 12's SQLite 3.40 has no
// unhex(), so the program registers its own on every connection that writes the library;
// this file is the only place that stands in for it.
#pragma once

#include "db/connection.hpp"

#include <expected>

namespace tessalytack::db {

[[nodiscard]] std::expected<void, DbError> register_unhex(Connection& connection);

} // namespace tessalytack::db
