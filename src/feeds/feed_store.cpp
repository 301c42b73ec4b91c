/*
 * Keeps a local SQLite cache of feed posts, fetch state and the keys of posts that must not come
 * back as new. A fetched document goes in through one transaction that updates known posts, skips
 * remembered keys and inserts the rest; a sweep later deletes unfollowed, old and surplus rows.
 * The two meet in feed_seen: whatever removes a followed feed's posts by age or number first
 * writes their keys there, and storing checks it before inserting. At start the cache is opened,
 * swept against the library's feed list and only then installed in the slot. The remaining
 * functions read summaries, health and schedules from the same tables.
 */
#include "feeds/feed_store.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "feeds/feed_dates.hpp"
#include "library_db/db_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <tuple>

namespace tessalytack::feeds {

namespace {

// The free part of the file's pages above which the sweep rebuilds it. The comparison is strict:
// 250 free of 1000 pages does not trigger it, 251 does.
constexpr double kVacuumShare = 0.25;

// An upsert, so remembering a key that is already there moves its end time instead of failing on
// the conflict.
constexpr std::string_view kRemember = "INSERT INTO feed_seen (feed_uid, key, until) VALUES (?1, ?2, ?3)\n"
                                       "        ON CONFLICT (feed_uid, key) DO UPDATE SET until = excluded.until";

// The posts beyond the newest of their feed, by the post list's order.
constexpr std::string_view kExcessPosts =
    "SELECT id FROM (SELECT id, row_number() OVER (PARTITION BY feed_uid ORDER BY COALESCE(published_at, fetched_at) "
    "DESC, id DESC) AS n\n"
    "         FROM feed_items) WHERE n > ?1";

// Packs the uids into one JSON array, so a single bound parameter carries a list of any length and
// json_each unpacks it in SQL. An empty list becomes [], which NOT IN treats as matching every
// row.
std::string uid_list(const std::vector<std::string>& uids) { return nlohmann::json(uids).dump(); }

// A time text that does not parse falls back to the current clock, so the limits derived from it
// still exist.
values::UtcTime reference_time(const std::string& text) {
  if (const auto parsed = parse_feed_date(text))
    return *parsed;
  return std::chrono::system_clock::now();
}

// Newest first by date text; undated posts after the dated ones, each group in document order.
std::vector<const ParsedItem*> newest_first(const ParsedFeed& feed) {
  std::vector<const ParsedItem*> order;
  order.reserve(feed.items.size());
  for (const ParsedItem& item : feed.items)
    order.push_back(&item);
  // Two undated posts, or two with the same date text, compare as equal both ways, and the stable
  // sort then keeps their document order. Dates 03, none, 05 come out as 05, 03, none.
  std::ranges::stable_sort(order, [](const ParsedItem* a, const ParsedItem* b) {
    if (!b->published_at)
      return a->published_at.has_value();
    return a->published_at && *a->published_at > *b->published_at;
  });
  return order;
}

// Table and condition are pasted into the SQL text, so they must be constants from this code; only
// the value is bound, as ?1. The result is what the sweep adds up as its row counts.
std::expected<std::int64_t, db::DbError> delete_rows(db::Connection& cache, std::string_view table,
                                                     std::string_view condition, const std::string& value) {
  return db::execute(cache, fmt::format("DELETE FROM {} WHERE {}", table, condition), value);
}

} // namespace

// A cache file that cannot be opened is replaced by one in memory; if that fails too, the slot
// stays empty. A failed sweep is only logged and does not keep the cache from being installed.
void start_feed_cache(FeedCacheSlot& slot, const std::shared_ptr<library_db::DbState>& library,
                      const std::filesystem::path& folder, values::UtcTime now) {
  // The installed cache stays for the run; opening its file again could set the live file aside.
  if (slot.current())
    return;
  const std::filesystem::path path = folder / kFeedCacheFileName;
  std::optional<db::Connection> connection;
  if (auto opened = open_feed_cache(folder)) {
    connection = std::move(opened->connection);
  } else {
    diag("The feed cache cannot be made ({}); keeping it in memory for this run", opened.error());
    auto memory = open_memory_feed_cache();
    if (!memory)
      return;
    connection = std::move(*memory);
  }
  // Without a library there is no list of followed feeds, and sweeping with an empty one would
  // delete the rows of every feed, so the sweep is skipped.
  if (library) {
    // The library lock lives only inside this lambda, so it is released before the sweep starts. A
    // failed lock and a failed query both become a text, kept apart from a list that is really
    // empty.
    const auto followed = [&]() -> std::expected<std::vector<std::string>, std::string> {
      auto locked = library->conn();
      if (!locked)
        return std::unexpected(std::string(PoisonedLock::message));
      auto uids = collect_feed_uids(**locked);
      if (!uids)
        return std::unexpected(uids.error().message);
      return std::move(*uids);
    }();
    if (!followed)
      diag("Sweeping the feed cache failed: {}", followed.error());
    else if (auto swept = sweep_feed_cache(*connection, *followed, now); !swept)
      diag("Sweeping the feed cache failed: {}", swept.error().message);
  }
  slot.install_first(std::make_shared<FeedCache>(path, std::move(*connection)));
}

// Answers the row ids of the newly inserted posts only, in the order of newest_first; updated and
// skipped posts are not among them. The first error returns before the commit.
std::expected<std::vector<std::int64_t>, db::DbError> store_fetched_feed(db::Connection& cache,
                                                                         std::string_view feed_uid,
                                                                         const ParsedFeed& feed,
                                                                         const std::string& fetched_at) {
  const values::UtcTime reference = reference_time(fetched_at);
  const std::string until = values::format_timestamp(reference + kSeenKeyLife);
  const std::string week_ago = values::format_timestamp(reference - kOldPostAge);

  auto transaction = TRY(db::Transaction::begin(cache, db::TransactionBehavior::Deferred));
  // A value the new document lacks keeps the stored one. The row is made even when the document
  // has no posts, and feeds_not_fetched_yet relies on it being there.
  TRY(db::execute(
      cache,
      "INSERT INTO feed_state (feed_uid, title, site_url, icon_url, description, language) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6)\n"
      "         ON CONFLICT (feed_uid) DO UPDATE SET title = COALESCE(excluded.title, title),\n"
      "            site_url = COALESCE(excluded.site_url, site_url), icon_url = COALESCE(excluded.icon_url, "
      "icon_url),\n"
      "            description = COALESCE(excluded.description, description), language = "
      "COALESCE(excluded.language, language)",
      feed_uid, feed.title, feed.site_url, feed.icon_url, feed.description, feed.language));
  // Must be asked before the loop below inserts anything, since both the first-fetch limit and the
  // starting read mark depend on the state before this document.
  const bool had_posts =
      TRY(db::query_value<bool>(cache, "SELECT EXISTS (SELECT 1 FROM feed_items WHERE feed_uid = ?1)", feed_uid));

  std::vector<const ParsedItem*> order = newest_first(feed);
  // On a first fetch only the newest posts are stored. The others are remembered as seen;
  // otherwise the next fetch, which finds posts and applies no limit, would insert them as new.
  // Undated posts sort last and so are cut first.
  if (!had_posts && order.size() > kFirstFetchPosts) {
    for (auto it = order.begin() + kFirstFetchPosts; it != order.end(); ++it)
      TRY(db::execute(cache, kRemember, feed_uid, (*it)->key, until));
    order.resize(kFirstFetchPosts);
  }

  std::vector<std::int64_t> inserted;
  for (const ParsedItem* item : order) {
    // A known key is updated in place: id, read_at and fetched_at stay, so an edited post does not
    // turn unread and its age still counts from the first fetch. A key repeated within one
    // document also lands here the second time.
    const auto stored = TRY(db::query_optional(cache, "SELECT id FROM feed_items WHERE feed_uid = ?1 AND key = ?2",
                                               db::column<std::int64_t>(0), feed_uid, item->key));
    if (stored) {
      TRY(db::execute(cache,
                      "UPDATE feed_items SET url = ?2, title = ?3, author = ?4, excerpt = ?5, content_html = ?6, "
                      "full = ?7,\n"
                      "                    thumbnail_url = ?8, published_at = COALESCE(?9, published_at) WHERE id = ?1",
                      *stored, item->url, item->title, item->author, item->excerpt, item->content_html, item->full,
                      item->thumbnail_url, item->published_at));
      continue;
    }
    if (TRY(db::query_value<bool>(cache, "SELECT EXISTS (SELECT 1 FROM feed_seen WHERE feed_uid = ?1 AND key = ?2)",
                                  feed_uid, item->key))) {
      // Extends the memory as long as the feed still lists the post. Without this the key would
      // expire and a post already removed would return as new.
      TRY(db::execute(cache, kRemember, feed_uid, item->key, until));
      continue;
    }
    // Only a first fetch marks old posts as read, so a newly followed feed does not open with a
    // backlog of unread ones. Undated posts and those exactly at the limit start unread.
    const bool starts_read = !had_posts && item->published_at && *item->published_at < week_ago;
    TRY(db::execute(cache,
                    "INSERT INTO feed_items (feed_uid, key, url, title, author, excerpt, content_html, full, "
                    "thumbnail_url, published_at, fetched_at, read_at)\n"
                    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                    feed_uid, item->key, item->url, item->title, item->author, item->excerpt, item->content_html,
                    item->full, item->thumbnail_url, item->published_at, fetched_at,
                    starts_read ? std::optional<std::string>(fetched_at) : std::nullopt));
    // Has to be read directly after the insert, because a later insert on this connection would
    // replace it.
    inserted.push_back(cache.last_insert_rowid());
  }
  TRY(transaction.commit());
  return inserted;
}

// The order of the steps matters: rows of unfollowed feeds go first, so no keys are remembered for
// them, and in both later steps keys are saved before their posts are deleted. An empty followed
// list empties the cache.
std::expected<SweepCounts, db::DbError>
sweep_feed_cache(db::Connection& cache, const std::vector<std::string>& followed, values::UtcTime now) {
  const std::string now_text = values::format_timestamp(now);
  const std::string until = values::format_timestamp(now + kSeenKeyLife);
  const std::string cutoff = values::format_timestamp(now - kPostLife);
  const std::string uids = uid_list(followed);
  SweepCounts counts;

  auto transaction = TRY(db::Transaction::begin(cache, db::TransactionBehavior::Deferred));
  TRY(db::execute(cache, "DELETE FROM feed_seen WHERE until < ?1", now_text));
  for (const std::string_view table : {"feed_items", "feed_seen", "feed_state"})
    counts.forgotten_rows += TRY(delete_rows(cache, table, "feed_uid NOT IN (SELECT value FROM json_each(?1))", uids));
  // Uses the same condition as the delete that follows, so each post removed for its age leaves
  // its key behind. A post fetched exactly at the cutoff stays.
  TRY(db::execute(cache,
                  "INSERT INTO feed_seen (feed_uid, key, until) SELECT feed_uid, key, ?2 FROM feed_items WHERE "
                  "fetched_at < ?1\n"
                  "         ON CONFLICT (feed_uid, key) DO UPDATE SET until = excluded.until",
                  cutoff, until));
  counts.old_posts = TRY(delete_rows(cache, "feed_items", "fetched_at < ?1", cutoff));
  // Nothing changes feed_items between this insert and the delete below, so kExcessPosts picks the
  // same rows both times. With a limit of 3, a feed of 5 posts has those numbered 4 and 5
  // remembered, then deleted.
  TRY(db::execute(cache,
                  fmt::format("INSERT INTO feed_seen (feed_uid, key, until) SELECT feed_uid, key, ?2 FROM feed_items "
                              "WHERE id IN ({})\n"
                              "             ON CONFLICT (feed_uid, key) DO UPDATE SET until = excluded.until",
                              kExcessPosts),
                  kPostsKeptPerFeed, until));
  counts.excess_posts =
      TRY(db::execute(cache, fmt::format("DELETE FROM feed_items WHERE id IN ({})", kExcessPosts), kPostsKeptPerFeed));
  TRY(transaction.commit());

  // SQLite refuses VACUUM inside a transaction, so this part comes after the commit. An error from
  // here on is returned although the deletions already stand.
  const auto pages = TRY(db::pragma_value<std::int64_t>(cache, "page_count"));
  const auto free_pages = TRY(db::pragma_value<std::int64_t>(cache, "freelist_count"));
  if (pages > 0 && static_cast<double>(free_pages) / static_cast<double>(pages) > kVacuumShare) {
    TRY(cache.execute_batch("VACUUM"));
    counts.vacuumed = true;
  }
  return counts;
}

std::expected<std::vector<std::string>, db::DbError> collect_feed_uids(db::Connection& library) {
  return db::query_rows(library, "SELECT uid FROM feeds", db::column<std::string>(0));
}

// Here the stored title wins, the reverse of store_fetched_feed. The function opens no transaction
// of its own, and the first failure ends the loop.
std::expected<void, db::DbError>
set_feed_title_if_missing(db::Connection& cache, const std::vector<std::pair<std::string, std::string>>& titles) {
  for (const auto& [uid, title] : titles)
    TRY(db::execute(cache,
                    "INSERT INTO feed_state (feed_uid, title) VALUES (?1, ?2)\n"
                    "         ON CONFLICT (feed_uid) DO UPDATE SET title = COALESCE(title, excluded.title)",
                    uid, title));
  return {};
}

// The test is whether a feed_state row exists, not whether posts do. An empty list answers false.
std::expected<bool, db::DbError> feeds_not_fetched_yet(db::Connection& cache,
                                                       const std::vector<std::string>& feed_uids) {
  return db::query_value<bool>(
      cache, "SELECT EXISTS (SELECT 1 FROM json_each(?1) WHERE value NOT IN (SELECT feed_uid FROM feed_state))",
      uid_list(feed_uids));
}

// Clears the three tables together and, unlike the sweep, remembers no keys, so a feed followed
// again starts like a new one.
std::expected<void, db::DbError> delete_feed_rows(db::Connection& cache, std::string_view feed_uid) {
  auto transaction = TRY(db::Transaction::begin(cache, db::TransactionBehavior::Deferred));
  for (const std::string_view table : {"feed_items", "feed_seen", "feed_state"})
    TRY(delete_rows(cache, table, "feed_uid = ?1", std::string(feed_uid)));
  return transaction.commit();
}

// Takes the connection's lock itself. A null cache or a failed lock ends it silently, and a failed
// delete is logged, so the caller learns of none of these.
void forget_feed_posts(FeedCache* cache, std::string_view feed_uid) {
  if (cache == nullptr)
    return;
  auto connection = cache->connection.lock();
  if (!connection)
    return;
  if (auto deleted = delete_feed_rows(**connection, feed_uid); !deleted)
    diag("Forgetting the posts of a feed failed: {}", deleted.error().message);
}

// The first match decides, so the order is the priority: the blocked, offline and gone codes count
// at once, other errors only after a while, and a move shows only when none of these applied.
FeedHealth feed_health(const FeedStateFacts& facts, values::UtcTime now) {
  const std::string_view error = facts.last_error ? std::string_view(*facts.last_error) : std::string_view();
  if (error == "blocked")
    return HealthFailing{.since = facts.failing_since.value_or(facts.fetched_at.value_or("")), .reason = "blocked"};
  if (error == "offline")
    return HealthOffline{};
  if (error == "gone" || error == "status:410")
    return HealthGone{};
  // A failure younger than kOldPostAge, or one whose start does not parse, falls through, so the
  // feed still shows as moved or healthy.
  if (facts.failing_since && facts.last_error && facts.failures > 0) {
    if (const auto since = parse_feed_date(*facts.failing_since); since && now - *since >= kOldPostAge)
      return HealthFailing{.since = *facts.failing_since, .reason = *facts.last_error};
  }
  if (facts.moved_to)
    return HealthMoved{.to = *facts.moved_to};
  return HealthOk{};
}

// Fills the given entries in place. An error midway returns with the earlier entries already
// changed.
std::expected<void, db::DbError> feed_summaries(db::Connection& cache, std::vector<FeedSummary>& feeds,
                                                values::UtcTime now) {
  using Counts = std::tuple<std::uint32_t, std::uint32_t, std::optional<std::string>>;
  std::map<std::string, Counts, std::less<>> counts;
  {
    // One grouped query counts for all feeds at once instead of one query per entry. The enclosing
    // block ends the statement before the queries below run.
    auto statement = TRY(cache.prepare_cached("SELECT feed_uid, count(*), count(*) FILTER (WHERE read_at IS NULL), "
                                              "max(fetched_at) FROM feed_items GROUP BY feed_uid"));
    while (TRY(statement->step())) {
      const db::Row& row = statement->row();
      counts.emplace(TRY(row.get<std::string>(0)),
                     Counts{TRY(row.get<std::uint32_t>(1)), TRY(row.get<std::uint32_t>(2)),
                            TRY(row.get<std::optional<std::string>>(3))});
    }
  }
  for (FeedSummary& feed : feeds) {
    // Grouping yields no row for a feed without posts, so its old numbers are reset to zero here
    // rather than left standing.
    if (const auto found = counts.find(feed.uid); found != counts.end())
      std::tie(feed.total, feed.unread, feed.newest_at) = found->second;
    else
      std::tie(feed.total, feed.unread, feed.newest_at) = Counts{0, 0, std::nullopt};
    struct StateRow {
      std::optional<std::string> title, site_url, icon_url;
      FeedStateFacts facts;
    };
    const auto state = TRY(db::query_optional(
        cache,
        "SELECT title, site_url, icon_url, fetched_at, last_error, moved_to, failures, failing_since\n"
        "         FROM feed_state WHERE feed_uid = ?1",
        [](const db::Row& row) -> std::expected<StateRow, db::DbError> {
          StateRow read;
          read.title = TRY(row.get<std::optional<std::string>>(0));
          read.site_url = TRY(row.get<std::optional<std::string>>(1));
          read.icon_url = TRY(row.get<std::optional<std::string>>(2));
          read.facts.fetched_at = TRY(row.get<std::optional<std::string>>(3));
          read.facts.last_error = TRY(row.get<std::optional<std::string>>(4));
          read.facts.moved_to = TRY(row.get<std::optional<std::string>>(5));
          read.facts.failures = TRY(row.get<std::int64_t>(6));
          read.facts.failing_since = TRY(row.get<std::optional<std::string>>(7));
          return read;
        },
        feed.uid));
    // A feed without a state row keeps the title, addresses and health its entry came with; only
    // the counts were set.
    if (!state)
      continue;
    feed.feed_title = state->title;
    feed.site_url = state->site_url;
    feed.icon_url = state->icon_url;
    feed.fetched_at = state->facts.fetched_at;
    feed.health = feed_health(state->facts, now);
  }
  return {};
}

std::expected<std::optional<std::string>, db::DbError> feed_title_in_cache(db::Connection& cache,
                                                                           std::string_view feed_uid) {
  auto title = TRY(db::query_optional(cache, "SELECT title FROM feed_state WHERE feed_uid = ?1",
                                      db::column<std::optional<std::string>>(0), feed_uid));
  // The outer optional is empty when there is no row, the inner one when the title is NULL; both
  // come out as none.
  return title ? std::move(*title) : std::nullopt;
}

// UNION also drops duplicates, so a picture shared by several posts or feeds is listed once.
std::expected<std::vector<std::string>, db::DbError> feed_pictures_in_use(db::Connection& cache) {
  return db::query_rows(cache,
                        "SELECT thumbnail_url FROM feed_items WHERE thumbnail_url IS NOT NULL UNION SELECT icon_url "
                        "FROM feed_state WHERE icon_url IS NOT NULL",
                        db::column<std::string>(0));
}

// Both conditions are needed: a feed can carry an error code such as offline while its failure
// count is 0, and it is left out too.
std::expected<std::vector<FeedSchedule>, db::DbError> healthy_feed_schedules(db::Connection& cache) {
  return db::query_rows(
      cache,
      "SELECT feed_uid, next_fetch_at, ttl_minutes, max_age_secs FROM feed_state WHERE failures = 0 AND last_error "
      "IS NULL",
      [](const db::Row& row) -> std::expected<FeedSchedule, db::DbError> {
        return FeedSchedule{.feed_uid = TRY(row.get<std::string>(0)),
                            .next_fetch_at = TRY(row.get<std::optional<std::string>>(1)),
                            .ttl_minutes = TRY(row.get<std::optional<std::uint32_t>>(2)),
                            .max_age_secs = TRY(row.get<std::optional<std::int64_t>>(3))};
      });
}

// Updates only an existing row; for an unknown feed nothing changes and the call still succeeds.
std::expected<void, db::DbError> set_next_fetch_at(db::Connection& cache, std::string_view feed_uid,
                                                   const std::string& next_fetch_at) {
  TRY(db::execute(cache, "UPDATE feed_state SET next_fetch_at = ?1 WHERE feed_uid = ?2", next_fetch_at, feed_uid));
  return {};
}

} // namespace tessalytack::feeds
