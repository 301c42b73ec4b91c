// The one-statement lookups of uids: the uid of a bookmark id, the uids of a list of bookmarks, and
// whether a uid was deleted for good.
// The connection's thread, with the connection lock held, inside whatever transaction it has.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::values {

// An id without a row fails with the no-row error (which the error record maps to not_found).
[[nodiscard]] std::expected<std::string, db::DbError> bookmark_uid_by_id(db::Connection& connection, std::int64_t id);

// The uids in list order; the first failure is the answer, never a partial list.
[[nodiscard]] std::expected<std::vector<std::string>, db::DbError>
bookmark_uid(db::Connection& connection, std::span<const std::int64_t> bookmark_ids);

[[nodiscard]] std::expected<bool, db::DbError> tombstone_exists(db::Connection& connection, std::string_view uid);

} // namespace tessalytack::values
