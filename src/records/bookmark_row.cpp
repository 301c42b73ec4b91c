/*
 * Fills a Bookmark from one database row by fixed column position, 0 to 23, and leaves at the
 * first read that fails. One function builds a new record and hands it to the other, so the column
 * order is written down once.
 */
#include "records/bookmark_row.hpp"

#include "base/try.hpp"
#include "db/statement.hpp"

namespace tessalytack::records {

namespace {

// hex() of a missing key is the empty text.
std::optional<std::string> key_text(std::string hex) {
  if (hex.empty())
    return std::nullopt;
  return hex;
}

} // namespace

std::expected<Bookmark, db::DbError> bookmark_from_row(const db::Row& row) {
  Bookmark b;
  TRY(read_bookmark_row(row, b));
  return b;
}

// Fields are assigned as they are read, so after a failure b holds new values up to the failing
// column and its earlier ones beyond it.
std::expected<void, db::DbError> read_bookmark_row(const db::Row& row, Bookmark& b) {
  using Text = std::optional<std::string>;
  b.id = TRY(row.get<std::int64_t>(0));
  b.url = TRY(row.get<std::string>(1));
  b.title = TRY(row.get<std::string>(2));
  b.description = TRY(row.get<Text>(3));
  b.image_url = TRY(row.get<Text>(4));
  b.favicon_url = TRY(row.get<Text>(5));
  b.domain = TRY(row.get<std::string>(6));
  b.notes = TRY(row.get<Text>(7));
  // Read as an integer: 0 gives false, any other number true.
  b.is_favorite = TRY(row.get<std::int32_t>(8)) != 0;
  b.collection_id = TRY(row.get<std::optional<std::int64_t>>(9));
  b.created_at = TRY(row.get<std::string>(10));
  b.updated_at = TRY(row.get<std::string>(11));
  b.revision = TRY(row.get<std::int64_t>(12));
  b.triaged_at = TRY(row.get<Text>(13));
  b.deleted_at = TRY(row.get<Text>(14));
  b.source = TRY(row.get<Text>(15));
  // Read as plain text, not Text, because key_text makes the absent value itself.
  b.title_key = key_text(TRY(row.get<std::string>(16)));
  b.site_key = key_text(TRY(row.get<std::string>(17)));
  b.source_name = TRY(row.get<Text>(18));
  b.reading_at = TRY(row.get<Text>(19));
  b.reading_progress = TRY(row.get<double>(20));
  b.read_at = TRY(row.get<Text>(21));
  b.offline_at = TRY(row.get<Text>(22));
  b.site_name = TRY(row.get<Text>(23));
  return {};
}

} // namespace tessalytack::records
