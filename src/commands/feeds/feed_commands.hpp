// The commands over the followed feeds and their refresh: following, renaming, dropping, taking
// over a moved address, listing, emptying the cache, the refresh interval and a refresh on
// request; and the refresh runs the loop and other operations start. Each runs as a task; the
// library and the feed cache are never locked together.
#pragma once

#include "commands/app.hpp"
#include "commands/with_library.hpp"
#include "error/command_error.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/feed_records.hpp"
#include "feeds/feed_refresh.hpp"
#include "library_db/db_state.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::commands {

[[nodiscard]] error::CommandError error_from_refresh(const feeds::RefreshError& error);

// A step on the feed cache with its lock held, on the blocking pool; a database failure becomes
// the error record by the SQLite mapping.
template <class Step> auto with_feed_cache(feeds::FeedCache& cache, Step step) {
  using Value = typename detail::StepResult<std::invoke_result_t<Step&, db::Connection&>>::Value;
  return run_step([&cache, &step]() -> std::expected<Value, error::CommandError> {
    auto connection = cache.connection.lock();
    if (!connection)
      return std::unexpected(error::error_from_poisoned_lock(connection.error()));
    return detail::as_command_result(step(**connection));
  });
}

// One run over the registered library and feed cache and the program's refresher; nothing, and
// success, while one of them is not registered.
[[nodiscard]] std::expected<void, feeds::RefreshError> run_feed_refresh(const States& states, events::EventSink& events,
                                                                        const feeds::RefreshScope& scope);
// The loop's sweep over the registered library and feed cache at `now`; nothing while either is
// missing.
[[nodiscard]] std::expected<void, feeds::RefreshError> sweep_feed_cache_with_feeds(const States& states,
                                                                                   values::UtcTime now);

// Starts a run in the background: of one feed, or of the due feeds. A failure goes to standard
// error.
void schedule_feed_refresh(const App& app, std::optional<std::string> feed_uid);

// Sends `feeds-changed` with the whole list; a list that cannot be read sends nothing.
void emit_feeds_changed(const App& app, library_db::DbState& library);

[[nodiscard]] std::expected<std::vector<feeds::FeedSummary>, error::CommandError>
list_feeds(const App& app, std::shared_ptr<library_db::DbState> state);

// An address already followed answers that feed, unchanged; either way the list is sent and the
// feed is refreshed.
[[nodiscard]] std::expected<feeds::FeedSummary, error::CommandError>
subscribe_feed(const App& app, std::shared_ptr<library_db::DbState> state, std::string url,
               std::optional<std::string> title, feeds::FeedDestination destination);

[[nodiscard]] std::expected<feeds::FeedSummary, error::CommandError>
update_feed(const App& app, std::shared_ptr<library_db::DbState> state, std::string uid,
            std::optional<std::string> title, std::optional<feeds::FeedDestination> destination);

[[nodiscard]] std::expected<void, error::CommandError>
unsubscribe_feed(const App& app, std::shared_ptr<library_db::DbState> state, std::string uid);

[[nodiscard]] std::expected<feeds::FeedSummary, error::CommandError>
accept_feed_move(const App& app, std::shared_ptr<library_db::DbState> state,
                 std::shared_ptr<feeds::FeedCache> feed_cache, std::string uid);

[[nodiscard]] std::expected<void, error::CommandError> clear_feed_cache(const App& app,
                                                                        std::shared_ptr<library_db::DbState> state,
                                                                        std::shared_ptr<feeds::FeedCache> feed_cache);

// Stores the setting (0, or 5 to 1440), then moves the healthy feeds' plans forward.
[[nodiscard]] std::expected<void, error::CommandError>
set_feeds_refresh_minutes(const App& app, std::shared_ptr<library_db::DbState> state, std::uint32_t minutes);

// Every feed, or the one named; answers once the run has ended.
[[nodiscard]] std::expected<void, error::CommandError> refresh_feeds(const App& app,
                                                                     std::optional<std::string> feed_uid);

// A page of posts, each with the id of the live bookmark saved from it.
[[nodiscard]] std::expected<feeds::FeedItemPage, error::CommandError>
list_feed_items(std::shared_ptr<feeds::FeedCache> feed_cache, std::shared_ptr<library_db::DbState> state,
                feeds::FeedItemQuery query);

[[nodiscard]] std::expected<feeds::FeedArticle, error::CommandError>
get_feed_article(std::shared_ptr<feeds::FeedCache> feed_cache, std::int64_t id);

// Answers how many posts it marked; the list is sent when any were.
[[nodiscard]] std::expected<std::uint32_t, error::CommandError>
mark_feed_read(const App& app, std::shared_ptr<feeds::FeedCache> feed_cache, std::shared_ptr<library_db::DbState> state,
               std::optional<std::string> feed_uid, std::optional<std::string> up_to);

[[nodiscard]] std::expected<void, error::CommandError> set_feed_items_read(const App& app,
                                                                           std::shared_ptr<feeds::FeedCache> feed_cache,
                                                                           std::shared_ptr<library_db::DbState> state,
                                                                           std::vector<std::int64_t> ids, bool read);

// Saves one post where asked: the bookmark that already has its address, restored from the
// trash, or new; the post is then marked saved and read.
[[nodiscard]] std::expected<feeds::SavedFeedItem, error::CommandError>
save_feed_item(const App& app, std::shared_ptr<library_db::DbState> state, std::shared_ptr<feeds::FeedCache> feed_cache,
               std::int64_t id, feeds::SavePlace place, bool favorite);

// The refresh's step for inbox feeds: their new posts saved as inbox bookmarks and announced.
[[nodiscard]] feeds::InboxStep inbox_save_step(const App& app);

} // namespace tessalytack::commands
