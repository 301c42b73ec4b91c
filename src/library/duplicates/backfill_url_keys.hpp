// Fills in the URL keys that bookmark rows lack. Blocking pool only, with the library's
// connection lock held; zq_url_key must be registered on the connection.
#pragma once

#include "db/connection.hpp"
#include "db/error.hpp"

#include <cstdint>
#include <expected>

namespace tessalytack::library {

// Keys every row whose url_key is NULL and answers how many rows the statement touched.
// Rows whose address has no key stay NULL and are tried again on the next run.
[[nodiscard]] std::expected<std::int64_t, db::DbError> backfill_url_keys(db::Connection& connection);

} // namespace tessalytack::library
