// Duplicate groups: live bookmarks that share a URL key, the keeper suggested for each group, and
// the dismissals that hide a group until a new member arrives. Blocking pool only, with the
// connection lock held; no function opens a transaction of its own.
#pragma once

#include "db/connection.hpp"
#include "records/edits.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace tessalytack::library {

// Every shown group, the one whose newest member is newest first, each with its suggested keeper
// at the front of its bookmarks (read with their tags).
[[nodiscard]] std::expected<std::vector<records::DuplicateGroup>, db::DbError>
duplicate_groups(db::Connection& connection);

// The number of groups duplicate_groups lists, without loading a bookmark.
[[nodiscard]] std::expected<std::int64_t, db::DbError> duplicate_group_count(db::Connection& connection);

// Dismisses the listed bookmarks that carry `key`; an existing dismissal keeps its time. Answers
// the number of rows added.
[[nodiscard]] std::expected<std::int64_t, db::DbError>
dismiss_duplicate_rows(db::Connection& connection, std::string_view key, std::span<const std::int64_t> ids);

// Takes back the dismissals of the listed bookmarks under `key`; answers the number removed.
[[nodiscard]] std::expected<std::int64_t, db::DbError>
undismiss_duplicate_rows(db::Connection& connection, std::string_view key, std::span<const std::int64_t> ids);

} // namespace tessalytack::library
