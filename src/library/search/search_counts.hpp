// How many live bookmarks a search matches, per view and per collection: the counts beside the
// quick search's answer. Read-only. The connection's thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::library {

struct SearchCounts {
  std::int64_t total = 0;
  std::int64_t inbox = 0;
  std::int64_t favorites = 0;
  // (collection id, count) for each collection holding at least one match directly, in no set
  // order; matches outside every collection are not listed.
  std::vector<std::pair<std::int64_t, std::int64_t>> collections;
};

// The same condition as a page of that search, so the counts agree with what the pages list.
[[nodiscard]] std::expected<SearchCounts, db::DbError> search_counts(db::Connection& connection,
                                                                     std::optional<std::string_view> search);

} // namespace tessalytack::library
