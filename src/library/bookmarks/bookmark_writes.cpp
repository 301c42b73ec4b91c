/*
 * Saves new bookmarks and merges page metadata into existing rows, with one SQL statement deciding
 * field by field what is kept. Each store function matches on the id together with the url the
 * page was fetched from, so a result that arrives after the address was edited changes nothing. A
 * row that is written gets its revision raised by one and a new updated_at, and is then read back
 * whole for the answer.
 */
#include "library/bookmarks/bookmark_writes.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "url/url_key.hpp"
#include "values/timestamp.hpp"
#include "values/uid.hpp"

#include <array>

namespace tessalytack::library {

// The enumerator's value is the index: mcp is 6 and names[6] is "mcp". The enum and this list must
// keep the same order and length. The text is what gets stored, so a renamed entry no longer
// matches rows saved before.
std::string_view bookmark_source_name(BookmarkSource source) {
  static constexpr std::array<std::string_view, 11> names = {"app", "chrome", "edge", "firefox", "extension", "import",
                                                             "mcp", "safari", "feed", "list",    "share"};
  return names[static_cast<std::size_t>(source)];
}

std::expected<records::Bookmark, db::DbError> insert_bookmark(db::Connection& connection, const NewBookmark& bookmark) {
  return insert_bookmark(connection, bookmark, values::now_timestamp());
}

std::expected<records::Bookmark, db::DbError> insert_bookmark(db::Connection& connection, const NewBookmark& bookmark,
                                                              std::string_view now) {
  const auto existing = TRY(db::query_optional(connection, "SELECT id FROM bookmarks WHERE url=?1",
                                               db::column<std::int64_t>(0), bookmark.url));
  if (existing)
    return bookmark_by_id(connection, *existing);
  const std::optional<std::string_view> triaged_at =
      bookmark.source == BookmarkSource::import ? std::optional(now) : std::nullopt;
  TRY(db::execute(
      connection,
      "INSERT INTO bookmarks (uid, url, title, description, image_url, favicon_url, domain, collection_id, source, "
      "created_at, updated_at, triaged_at, url_key)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?11, ?12)",
      values::new_uid(), bookmark.url, bookmark.title, bookmark.description, bookmark.image_url, bookmark.favicon_url,
      bookmark.domain, bookmark.collection_id, bookmark_source_name(bookmark.source), now, triaged_at,
      url::url_key(bookmark.url)));
  // Taken before the tags go in, as their inserts move the connection's last row id on.
  const std::int64_t id = connection.last_insert_rowid();
  if (bookmark.tags)
    TRY(add_tags_to_bookmark(connection, id, *bookmark.tags, now));
  return bookmark_by_id(connection, id);
}

std::expected<records::Bookmark, db::DbError> store_preview(db::Connection& connection, std::int64_t id,
                                                            std::string_view url, const records::PagePreview& preview) {
  // COALESCE with the new value first lets it win; with the stored value first it keeps what is
  // there, and NULLIF makes an empty description count as absent. The revision goes up even for an
  // empty preview, as long as the row matches.
  TRY(db::execute(connection,
                  "UPDATE bookmarks SET image_url=COALESCE(?1,image_url), favicon_url=COALESCE(?2,favicon_url),\n"
                  "            site_name=COALESCE(?7,site_name),\n"
                  "            description=COALESCE(NULLIF(description,''),?3),\n"
                  "            title=CASE WHEN title='' OR title=url THEN COALESCE(?4,title) ELSE title END,\n"
                  "            revision=revision+1, updated_at=?5\n"
                  "         WHERE id=?6 AND url=?8 AND deleted_at IS NULL",
                  preview.image_url, preview.favicon_url, preview.description, preview.title, values::now_timestamp(),
                  id, preview.site_name, url));
  return bookmark_by_id(connection, id);
}

std::expected<std::optional<records::Bookmark>, db::DbError>
store_capture_preview(db::Connection& connection, std::int64_t id, std::string_view url, std::int64_t revision_seen,
                      const records::PagePreview& preview) {
  // With revision 4 seen at capture and 5 in the row now, the stored title stays, while the other
  // fields given are still written and the revision becomes 6. A trashed row is written as well,
  // as deleted_at is not tested.
  const std::int64_t changed = TRY(db::execute(
      connection,
      "UPDATE bookmarks SET\n"
      "        title=CASE WHEN revision=?1 THEN COALESCE(?2,title) ELSE title END,\n"
      "        description=COALESCE(?3,description),image_url=COALESCE(?4,image_url),favicon_url=COALESCE(?5,"
      "favicon_url),\n"
      "        site_name=COALESCE(?8,site_name),\n"
      "        revision=revision+1,updated_at=?6 WHERE id=?7 AND url=?9",
      revision_seen, preview.title, preview.description, preview.image_url, preview.favicon_url,
      values::now_timestamp(), id, preview.site_name, url));
  if (changed == 0)
    return std::nullopt;
  return TRY(bookmark_by_id(connection, id));
}

std::expected<std::optional<records::Bookmark>, db::DbError>
store_added_link_preview(db::Connection& connection, std::int64_t id, std::string_view url,
                         const records::PagePreview& preview) {
  // The WHERE clause repeats the condition of each assignment, so the row is touched only if the
  // preview has a value for a field that is free to take it. A site name alone, for a row that has
  // one, matches no row and leaves the revision as it was. A field added to the assignments needs
  // its own term here.
  const std::int64_t changed = TRY(db::execute(
      connection,
      "UPDATE bookmarks SET\n"
      "        title=CASE WHEN title='' OR title=url THEN COALESCE(?1,title) ELSE title END,\n"
      "        description=COALESCE(NULLIF(description,''),?2),image_url=COALESCE(NULLIF(image_url,''),?3),\n"
      "        favicon_url=COALESCE(NULLIF(favicon_url,''),?4),site_name=COALESCE(NULLIF(site_name,''),?5),\n"
      "        revision=revision+1,updated_at=?6\n"
      "  WHERE id=?7 AND url=?8 AND ((?1 IS NOT NULL AND (title='' OR title=url))\n"
      "        OR (?2 IS NOT NULL AND NULLIF(description,'') IS NULL) OR (?3 IS NOT NULL AND NULLIF(image_url,'') IS "
      "NULL)\n"
      "        OR (?4 IS NOT NULL AND NULLIF(favicon_url,'') IS NULL) OR (?5 IS NOT NULL AND NULLIF(site_name,'') IS "
      "NULL))",
      preview.title, preview.description, preview.image_url, preview.favicon_url, preview.site_name,
      values::now_timestamp(), id, url));
  if (changed == 0)
    return std::nullopt;
  return TRY(bookmark_by_id(connection, id));
}

} // namespace tessalytack::library
