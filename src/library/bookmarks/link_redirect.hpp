// Taking the new address of pages that a link check found moved: each chosen bookmark whose check
// of its present address says "moved" gets the target as its address, with the URL key and the
// domain that follow from it, unless some bookmark (trashed ones too) has that address already.
// The holder of the connection lock, with no transaction open on it.
#pragma once

#include "db/connection.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tessalytack::library {

struct LinkRedirectResult {
  // As read back after the change, in the order they were replaced.
  std::vector<records::Bookmark> replaced;
  // Given ids that were not changed: missing, trashed, unchecked, checked at an older address,
  // not moved, or moved to an address already taken.
  std::uint64_t skipped = 0;
};

// One transaction: all replacements or, on any database error, none. Each id is tested after the
// earlier ones of the same call were replaced, so two bookmarks moved to one target give one
// replacement and one skip.
[[nodiscard]] std::expected<LinkRedirectResult, db::DbError> apply_link_redirect(db::Connection& connection,
                                                                                 std::span<const std::int64_t> ids);

} // namespace tessalytack::library
