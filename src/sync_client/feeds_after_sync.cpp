/*
 * Brings feeds into line with what a sync applied, in two stages that never hold both locks. Under
 * the library lock it collects the named feeds that are gone and the whole current list; with that
 * lock released it forgets the removed feeds' posts, consults the cache, sends the list and may
 * ask for a refresh.
 */
#include "sync_client/feeds_after_sync.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "commands/feeds/feed_commands.hpp"
#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/feed_records.hpp"
#include "feeds/feed_store.hpp"
#include "feeds/followed_feeds.hpp"
#include "records/json_form.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessalytack::sync_service {

namespace {

struct FeedsNow {
  // The feeds the sync named that the library no longer follows.
  std::vector<std::string> removed;
  std::vector<feeds::FeedSummary> listed;
};

std::expected<FeedsNow, db::DbError> read_feeds(db::Connection& library, const ChangeSummary& summary) {
  FeedsNow now;
  for (const Uuid& uid : summary.feed_uids) {
    std::string text = uid.text();
    // TRY leaves with the first error, so a half-read result never reaches the caller.
    if (!TRY(db::query_value<bool>(library, "SELECT EXISTS (SELECT 1 FROM feeds WHERE uid = ?1)", text)))
      now.removed.push_back(std::move(text));
  }
  now.listed = TRY(feeds::load_feeds(library));
  return now;
}

} // namespace

void reread_feeds_after_sync(const commands::App& app, library_db::DbState& db, const ChangeSummary& summary) {
  // Declared outside the block so that the result outlives the library lock; past the block it has
  // a value, as the other path returns.
  std::optional<std::expected<FeedsNow, db::DbError>> read;
  {
    auto held = db.conn();
    // A writer failed inside the lock: nothing is read, sent or logged.
    if (!held)
      return;
    read = read_feeds(**held, summary);
  }
  if (!*read) {
    diag("Reading the feeds after sync failed: {}", read->error().message);
    return;
  }
  FeedsNow& now = **read;
  const auto cache = app.states().find<feeds::FeedCache>();
  for (const std::string& uid : now.removed)
    feeds::forget_feed_posts(cache.get(), uid);
  bool never_fetched = false;
  if (cache) {
    // Without a cache or its lock the list is still sent, and no refresh starts.
    if (auto held = cache->connection.lock()) {
      (void)feeds::feed_summaries(**held, now.listed, app.runtime().clock().utc_now());
      std::vector<std::string> uids;
      for (const feeds::FeedSummary& feed : now.listed)
        uids.push_back(feed.uid);
      never_fetched = feeds::feeds_not_fetched_yet(**held, uids).value_or(false);
    }
  }
  // Moves the list away, so the uids had to be collected before.
  app.events().emit(events::EventName::feeds_changed, records::to_json(feeds::FeedsChanged{std::move(now.listed)}));
  if (never_fetched)
    commands::schedule_feed_refresh(app, std::nullopt);
}

} // namespace tessalytack::sync_service
