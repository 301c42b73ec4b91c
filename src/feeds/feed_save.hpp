// Saving cached posts as bookmarks: one post on request (an existing bookmark answered as it is,
// a trashed one restored, a new one made trashed as of its creation and restored at once, so its
// undo puts it back into the trash), and the new posts of an inbox feed, at most 20 of one fetch,
// made in one transaction without undo. Library work takes the library connection (and the undo
// journal) with their locks held by the caller; the cache steps take the cache connection.
#pragma once

#include "db/connection.hpp"
#include "feeds/feed_records.hpp"
#include "library/journal/undo_journal.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::feeds {

inline constexpr std::size_t kInboxPostsPerFetch = 20;

struct PostToSave {
  std::int64_t id = 0;
  std::string feed_uid{};
  std::optional<std::string> url{};
  std::string title{};
  std::string excerpt{};
  std::optional<std::string> thumbnail_url{};
  std::optional<std::string> bookmark_uid{};
};

// The posts that have rows, in the order of the ids.
[[nodiscard]] std::expected<std::vector<PostToSave>, db::DbError>
load_posts_for_saving(db::Connection& cache, const std::vector<std::int64_t>& ids);

[[nodiscard]] std::expected<void, db::DbError> mark_post_saved(db::Connection& cache, std::int64_t post_id,
                                                               const std::string& bookmark_uid, const std::string& now);

[[nodiscard]] std::expected<std::optional<std::string>, db::DbError> feed_site_url(db::Connection& cache,
                                                                                   std::string_view feed_uid);

// The feed's own title, else the document's, unless blank; else the host of its address; else
// the address.
[[nodiscard]] std::string feed_source_name(const FeedSummary& feed);

struct FeedItemSave {
  records::Bookmark bookmark{};
  std::optional<std::int64_t> command{};
  std::string bookmark_uid{};
  bool created = false;
  bool restored = false;
};

// The post has no address to save.
struct NoLinkToSave {
  static constexpr std::string_view message = "This post has no link to save";
};
using SaveError = std::variant<db::DbError, NoLinkToSave>;

// One transaction: the bookmark with exactly the post's address, restored into the place when
// trashed, or made.
[[nodiscard]] std::expected<FeedItemSave, SaveError>
save_post_in_library(library::UndoJournal& journal, db::Connection& library, const PostToSave& post,
                     const FeedSummary& feed, SavePlace place, bool favorite);

struct InboxSaved {
  records::Bookmark bookmark{};
  std::int64_t post_id = 0;
  std::string bookmark_uid{};
};

// Of the posts not saved before, the first 20 with an address that no bookmark has (exactly, or
// by its key, live or trashed) become inbox bookmarks; all or none.
[[nodiscard]] std::expected<std::vector<InboxSaved>, db::DbError>
insert_inbox_posts(db::Connection& library, const FeedSummary& feed, const std::vector<PostToSave>& posts);

} // namespace tessalytack::feeds
