// The writes every saving path shares: a new bookmark, and the page metadata that a preview
// fetch or a capture brings later.
// The connection's thread, with the connection lock held; no transaction of their own.
#pragma once

#include "db/connection.hpp"
#include "records/library.hpp"
#include "records/page_preview.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::library {

// How a bookmark was saved, stored as its name.
enum class BookmarkSource { app, chrome, edge, firefox, extension, import, mcp, safari, feed, list, share };

[[nodiscard]] std::string_view bookmark_source_name(BookmarkSource source);

struct NewBookmark {
  std::string url;
  // A saving path that knows no title passes the url.
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
  std::optional<std::string> favicon_url;
  std::string domain;
  std::optional<std::int64_t> collection_id;
  // Absent: no tags given; given, even empty: added to the new bookmark.
  std::optional<std::vector<std::string>> tags;
  BookmarkSource source = BookmarkSource::app;
};

// Saves the bookmark unless one with exactly this url exists, trashed or not: that one is then
// answered unchanged and the given tags are not added. Imports leave the inbox at once; every
// other source lands in it.
[[nodiscard]] std::expected<records::Bookmark, db::DbError> insert_bookmark(db::Connection& connection,
                                                                            const NewBookmark& bookmark);
// The same, stamped `now` (timestamp text) instead of the real-time clock's reading.
[[nodiscard]] std::expected<records::Bookmark, db::DbError>
insert_bookmark(db::Connection& connection, const NewBookmark& bookmark, std::string_view now);

// Merges a fetched preview into a live bookmark whose url is still the fetched one: pictures and
// site name whenever given, the description only into an empty one, the title only over an empty
// one or one equal to the url. Answers the bookmark as it is now, touched or not.
[[nodiscard]] std::expected<records::Bookmark, db::DbError>
store_preview(db::Connection& connection, std::int64_t id, std::string_view url, const records::PagePreview& preview);

// Writes a captured page's metadata; the title only while the bookmark's revision is still the
// one seen at capture. None when no row has this id and url.
[[nodiscard]] std::expected<std::optional<records::Bookmark>, db::DbError>
store_capture_preview(db::Connection& connection, std::int64_t id, std::string_view url, std::int64_t revision_seen,
                      const records::PagePreview& preview);

// Fills in what a link just added still lacks from its fetched preview: the title only while it
// is empty or the address (a title typed, found by the page or edited since stays), the
// description, pictures and site name only where empty. None when no row has this id and url, or
// when the preview adds nothing; the bookmark is then left untouched.
[[nodiscard]] std::expected<std::optional<records::Bookmark>, db::DbError>
store_added_link_preview(db::Connection& connection, std::int64_t id, std::string_view url,
                         const records::PagePreview& preview);

} // namespace tessalytack::library
