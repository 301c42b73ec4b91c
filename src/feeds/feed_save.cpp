/*
 * Turns cached feed posts into rows of the library's bookmarks table. Posts are read from the
 * cache into PostToSave, then saved either singly through the undo journal or as the batch of an
 * inbox feed; the bookmark_uid both ways answer is the value mark_post_saved stores in the cache.
 * The transactions here cover the library alone, so a save can be committed while its post is
 * still unmarked, and the address lookups then keep a second save from making a duplicate.
 */
#include "feeds/feed_save.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "library/undo/journal_fields.hpp"
#include "metadata/domain.hpp"
#include "url/url.hpp"
#include "url/url_key.hpp"
#include "values/white_space.hpp"

namespace tessalytack::feeds {

namespace {

// Widens a database error to SaveError so that TRY can pass it on; the void case has no value to
// move and needs its own branch.
template <class T> std::expected<T, SaveError> saved(std::expected<T, db::DbError> result) {
  if (!result)
    return std::unexpected(SaveError(std::move(result.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

std::expected<std::string, db::DbError> bookmark_uid(db::Connection& library, std::int64_t id) {
  return db::query_value<std::string>(library, "SELECT uid FROM bookmarks WHERE id = ?1", id);
}

// Expects the caller's open transaction, since it inserts, updates and reads in separate steps.
// The source name comes with the second statement, so the row is read again at the end; `made`
// dates from before it.
std::expected<records::Bookmark, db::DbError> insert_post_bookmark(db::Connection& library, const PostToSave& post,
                                                                   const std::string& url,
                                                                   const std::string& source_name) {
  const std::string_view title = values::trim_white_space(post.title);
  const std::string_view description = values::trim_white_space(post.excerpt);
  // A title of only white space is replaced by the address, while a blank excerpt is stored as no
  // description.
  const records::Bookmark made = TRY(library::insert_bookmark(
      library,
      library::NewBookmark{.url = url,
                           .title = title.empty() ? url : std::string(title),
                           .description = description.empty() ? std::nullopt : std::optional(std::string(description)),
                           .image_url = post.thumbnail_url,
                           .favicon_url = std::nullopt,
                           .domain = metadata::domain_of_url(url),
                           .collection_id = std::nullopt,
                           .tags = std::nullopt,
                           .source = library::BookmarkSource::feed}));
  TRY(db::execute(library, "UPDATE bookmarks SET source_name=?1 WHERE id=?2", source_name, made.id));
  return library::bookmark_by_id(library, made.id);
}

// The favorite flag wins over the place: a save to reading with favorite set is journaled as
// favorite, not to_reading. An inbox save without the flag counts as edit.
records::UndoAction undo_action(SavePlace place, bool favorite) {
  if (favorite)
    return records::UndoAction::favorite;
  switch (place) {
  case SavePlace::library:
    return records::UndoAction::keep;
  case SavePlace::reading:
    return records::UndoAction::to_reading;
  case SavePlace::inbox:
    break;
  }
  return records::UndoAction::edit;
}

library::FeedItemPlace item_place(SavePlace place) {
  switch (place) {
  case SavePlace::library:
    return library::FeedItemPlace::library;
  case SavePlace::reading:
    return library::FeedItemPlace::reading;
  case SavePlace::inbox:
    break;
  }
  return library::FeedItemPlace::inbox;
}

} // namespace

// One query per id keeps the caller's order. An id listed twice gives its post twice, and an id
// without a row is left out without an error.
std::expected<std::vector<PostToSave>, db::DbError> load_posts_for_saving(db::Connection& cache,
                                                                          const std::vector<std::int64_t>& ids) {
  std::vector<PostToSave> posts;
  for (const std::int64_t id : ids) {
    auto post = TRY(db::query_optional(
        cache, "SELECT id, feed_uid, url, title, excerpt, thumbnail_url, bookmark_uid FROM feed_items WHERE id = ?1",
        [](const db::Row& row) -> std::expected<PostToSave, db::DbError> {
          return PostToSave{.id = TRY(row.get<std::int64_t>(0)),
                            .feed_uid = TRY(row.get<std::string>(1)),
                            .url = TRY(row.get<std::optional<std::string>>(2)),
                            .title = TRY(row.get<std::optional<std::string>>(3)).value_or(""),
                            .excerpt = TRY(row.get<std::optional<std::string>>(4)).value_or(""),
                            .thumbnail_url = TRY(row.get<std::optional<std::string>>(5)),
                            .bookmark_uid = TRY(row.get<std::optional<std::string>>(6))};
        },
        id));
    if (post)
      posts.push_back(std::move(*post));
  }
  return posts;
}

// COALESCE keeps an earlier read time, so saving marks an unread post as read but does not move
// the time of one already read. An id with no row changes nothing and still succeeds.
std::expected<void, db::DbError> mark_post_saved(db::Connection& cache, std::int64_t post_id,
                                                 const std::string& bookmark_uid, const std::string& now) {
  TRY(db::execute(cache, "UPDATE feed_items SET bookmark_uid = ?2, read_at = COALESCE(read_at, ?3) WHERE id = ?1",
                  post_id, bookmark_uid, now));
  return {};
}

std::expected<std::optional<std::string>, db::DbError> feed_site_url(db::Connection& cache, std::string_view feed_uid) {
  auto site = TRY(db::query_optional(cache, "SELECT site_url FROM feed_state WHERE feed_uid = ?1",
                                     db::column<std::optional<std::string>>(0), feed_uid));
  if (!site)
    return std::nullopt;
  return std::move(*site);
}

std::string feed_source_name(const FeedSummary& feed) {
  const std::optional<std::string>& candidate = feed.title ? feed.title : feed.feed_title;
  // Blankness is tested after the choice, so a feed whose own title is blank falls to the host
  // even when feed_title has text. The title is answered untrimmed.
  if (candidate && !values::trim_white_space(*candidate).empty())
    return *candidate;
  if (const auto address = url::Url::parse(feed.url); address && address->has_host())
    return std::string(address->host());
  return feed.url;
}

// The lookup goes by the exact address and not by url_key, so an address that shares only the key
// with a bookmark still gets one of its own here, unlike in insert_inbox_posts.
std::expected<FeedItemSave, SaveError> save_post_in_library(library::UndoJournal& journal, db::Connection& library,
                                                            const PostToSave& post, const FeedSummary& feed,
                                                            SavePlace place, bool favorite) {
  if (!post.url)
    return std::unexpected(SaveError(NoLinkToSave{}));
  const std::string& url = *post.url;
  // An immediate transaction takes the write lock before the lookup, so no other connection can
  // add or trash the bookmark between the lookup and the writes.
  auto transaction = TRY(saved(db::Transaction::begin(library, db::TransactionBehavior::Immediate)));
  const auto existing = TRY(saved(db::query_optional(
      library, "SELECT id, deleted_at IS NOT NULL FROM bookmarks WHERE url = ?1",
      [](const db::Row& row) -> std::expected<std::pair<std::int64_t, bool>, db::DbError> {
        return std::pair{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::int64_t>(1)) != 0};
      },
      url)));
  std::int64_t id = 0;
  bool created = false;
  // For a live bookmark the place and the favorite flag are ignored; the answer has no undo
  // command, and created and restored both stay false.
  if (existing && !existing->second) {
    FeedItemSave save{.bookmark = TRY(saved(library::bookmark_by_id(library, existing->first))),
                      .bookmark_uid = TRY(saved(bookmark_uid(library, existing->first)))};
    TRY(saved(transaction.commit()));
    return save;
  }
  if (existing) {
    id = existing->first;
  } else {
    id = TRY(saved(insert_post_bookmark(library, post, url, feed_source_name(feed)))).id;
    // Must come before the journaled step, which then starts from a trashed row whether the
    // bookmark is new or was in the trash already.
    TRY(saved(db::execute(library, "UPDATE bookmarks SET deleted_at = created_at WHERE id = ?1", id)));
    created = true;
  }
  library::Journaled journaled = TRY(saved(library::journaled_save_feed_item(
      journal, library, undo_action(place, favorite), id, item_place(place), favorite)));
  FeedItemSave save{.bookmark = std::move(journaled.bookmarks.front()),
                    .command = journaled.command,
                    .bookmark_uid = TRY(saved(bookmark_uid(library, id))),
                    .created = created,
                    .restored = !created};
  TRY(saved(transaction.commit()));
  return save;
}

std::expected<std::vector<InboxSaved>, db::DbError> insert_inbox_posts(db::Connection& library, const FeedSummary& feed,
                                                                       const std::vector<PostToSave>& posts) {
  const std::string source_name = feed_source_name(feed);
  auto transaction = TRY(db::Transaction::begin(library, db::TransactionBehavior::Immediate));
  std::vector<InboxSaved> made;
  std::size_t considered = 0;
  for (const PostToSave& post : posts) {
    if (post.bookmark_uid)
      continue;
    // Counts posts looked at, not bookmarks made: a post without an address, or with one already
    // known, still uses a place, while posts skipped above do not. If 3 of the first 20 unsaved
    // posts have no address, at most 17 bookmarks are made.
    if (considered++ == kInboxPostsPerFetch)
      break;
    if (!post.url)
      continue;
    const std::optional<std::string> key = url::url_key(*post.url);
    // Trashed bookmarks count too, so a post whose bookmark was thrown away does not return with
    // the next fetch. Rows inserted earlier in this loop are visible on the same connection, so
    // two posts with one address make one bookmark. Without a key, NULL equals nothing in SQL and
    // only the exact address decides.
    const bool already = TRY(db::query_value<std::int64_t>(
                             library,
                             "SELECT EXISTS (SELECT 1 FROM bookmarks WHERE url = ?1)\n"
                             "                OR EXISTS (SELECT 1 FROM bookmarks WHERE url_key = ?2 AND deleted_at IS "
                             "NULL)\n"
                             "                OR EXISTS (SELECT 1 FROM bookmarks WHERE url_key = ?2 AND deleted_at IS "
                             "NOT NULL)",
                             *post.url, key)) != 0;
    if (already)
      continue;
    records::Bookmark bookmark = TRY(insert_post_bookmark(library, post, *post.url, source_name));
    std::string uid = TRY(bookmark_uid(library, bookmark.id));
    made.push_back(InboxSaved{std::move(bookmark), post.id, std::move(uid)});
  }
  TRY(transaction.commit());
  return made;
}

} // namespace tessalytack::feeds
