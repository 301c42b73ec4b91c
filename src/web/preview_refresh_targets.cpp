/*
 * Picks the bookmarks whose previews are to be fetched, stores one fetched preview, and counts the
 * live bookmarks with and without one. Selection and counting share a single SQL condition, so
 * what the count calls missing is what a missing-scope refresh selects. A write reads the bookmark
 * first, stores inside an immediate transaction, and compares the two states to choose between
 * commit and rollback.
 */
#include "web/preview_refresh_targets.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_writes.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

namespace tessalytack::web {

namespace {

// The one test of a missing preview, for choosing and for counting alike.
constexpr std::string_view kMissingPreview = "(coalesce(image_url, '') = '' OR coalesce(site_name, '') = '')";

// json_each gives one row per array element with its index as the key, so ordering by that key
// keeps the given order. An id listed twice would come back twice, hence the caller removes
// repeats first.
constexpr std::string_view kChosen = "SELECT b.id, b.url FROM json_each(?1) j JOIN bookmarks b ON b.id = j.value\n"
                                     "WHERE b.deleted_at IS NULL ORDER BY j.key";

// Must select id and url in the same column order as kChosen, because target_of reads both by
// position.
std::string scope_query(Scope scope) {
  return "SELECT id, url FROM bookmarks WHERE deleted_at IS NULL AND " +
         std::string(scope == Scope::all ? "1" : kMissingPreview) + " ORDER BY id DESC";
}

// The condition yields 0 or 1 per row, so its sum is a count; over no rows the sum is NULL, which
// coalesce turns into 0.
std::string counts_query() {
  return "SELECT count(*), coalesce(sum(" + std::string(kMissingPreview) +
         "), 0) FROM bookmarks WHERE deleted_at IS NULL";
}

std::expected<RefreshTarget, db::DbError> target_of(const db::Row& row) {
  return RefreshTarget{.url = TRY(row.get<std::string>(1)), .id = TRY(row.get<std::int64_t>(0))};
}

bool same_preview(const records::Bookmark& before, const records::Bookmark& after) {
  return before.title == after.title && before.description == after.description &&
         before.image_url == after.image_url && before.favicon_url == after.favicon_url &&
         before.site_name == after.site_name;
}

} // namespace

std::expected<std::vector<RefreshTarget>, db::DbError> bookmarks_to_refresh(db::Connection& connection,
                                                                            const RefreshSelection& selection) {
  if (const auto* scope = std::get_if<Scope>(&selection))
    return db::query_rows(connection, scope_query(*scope), target_of);
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  // Only the first occurrence is kept: 7, 3, 7 becomes 7, 3.
  for (const std::int64_t id : std::get<std::vector<std::int64_t>>(selection))
    if (seen.insert(id).second)
      ids.push_back(id);
  if (ids.empty())
    return std::vector<RefreshTarget>{};
  return db::query_rows(connection, kChosen, target_of, nlohmann::json(ids).dump());
}

std::expected<std::optional<records::Bookmark>, db::DbError>
write_fetched_previews(db::Connection& connection, std::int64_t id, std::string_view fetched_url,
                       const records::PagePreview& preview) {
  auto before = library::bookmark_by_id(connection, id);
  if (!before) {
    if (before.error().kind == db::DbErrorKind::NoRows)
      return std::nullopt;
    return std::unexpected(std::move(before.error()));
  }
  if (before->deleted_at)
    return std::nullopt;
  db::Transaction transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  records::Bookmark after = TRY(library::store_preview(connection, id, fetched_url, preview));
  // The store bumps the revision of every row it matches; a preview that brought nothing new must
  // not make the page and the sync think the bookmark changed.
  if (same_preview(*before, after)) {
    TRY(transaction.rollback());
    return std::nullopt;
  }
  TRY(transaction.commit());
  return after;
}

std::expected<PreviewCounts, db::DbError> preview_counts(db::Connection& connection) {
  // Column 0 holds the total and column 1 the missing ones, the reverse of the struct's field
  // order.
  return db::query_row(connection, counts_query(), [](const db::Row& row) -> std::expected<PreviewCounts, db::DbError> {
    return PreviewCounts{.missing = TRY(row.get<std::uint32_t>(1)), .all = TRY(row.get<std::uint32_t>(0))};
  });
}

} // namespace tessalytack::web
