// Reading the cached posts: pages of the post list (all feeds or one, unread only, since a time,
// narrowed by search words), paged by (sort time, id) and never by offset; one post as an
// article; and the read marks. Each takes the feed cache connection with its lock held by the
// caller, except the bookmark lookup, which takes the library connection.
#pragma once

#include "db/connection.hpp"
#include "feeds/feed_records.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::feeds {

inline constexpr std::uint32_t kDefaultPageSize = 50;
inline constexpr std::uint32_t kLargestPageSize = 500;

// A listed post and the uid of the bookmark saved from it, which the page never sees.
struct ListedPost {
  FeedItem item{};
  std::optional<std::string> bookmark_uid{};
};

struct PostPage {
  std::vector<ListedPost> rows{};
  std::optional<std::string> next{};
};

// A cursor whose text after its last "|" is no signed 64-bit number fails with "Invalid
// parameter name: " and that text; one without "|" is ignored.
[[nodiscard]] std::expected<PostPage, db::DbError> query_feed_items(db::Connection& cache, const FeedItemQuery& query);

// The live (not trashed) bookmarks among the uids, by uid.
[[nodiscard]] std::expected<std::map<std::string, std::int64_t>, db::DbError>
bookmark_ids_by_uid(db::Connection& library, const std::vector<std::string>& uids);

// The no-row failure for an id that is not cached.
[[nodiscard]] std::expected<FeedArticle, db::DbError> feed_article(db::Connection& cache, std::int64_t id);

// Marks read the unread posts of one feed (or of all) fetched at or before `up_to` (or all);
// answers how many.
[[nodiscard]] std::expected<std::int64_t, db::DbError> mark_feed_read_rows(db::Connection& cache,
                                                                           const std::optional<std::string>& feed_uid,
                                                                           const std::optional<std::string>& up_to,
                                                                           const std::string& now);

// Posts already in the wanted state keep theirs (a read post keeps the time of its first mark).
[[nodiscard]] std::expected<std::int64_t, db::DbError> set_feed_items_read_rows(db::Connection& cache,
                                                                                const std::vector<std::int64_t>& ids,
                                                                                bool read, const std::string& now);

} // namespace tessalytack::feeds
