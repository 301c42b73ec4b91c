/*
 * Carries out the feed commands: following, changing and dropping feeds, refreshing them, listing
 * and marking their posts, and saving posts as bookmarks. Two databases are involved: the library
 * holds the followed feeds and bookmarks, the feed cache holds the posts, and code here joins them
 * by uid. A command typically changes its database first, then sends the new feed list, and
 * answers last. Where both connections are needed at once, the library is taken before the cache.
 * Background refreshes report through a sink that falls silent once the app's handle is gone.
 */
#include "commands/feeds/feed_commands.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "commands/saved_link_events.hpp"
#include "commands/with_library.hpp"
#include "error/sqlite_error.hpp"
#include "feeds/feed_items.hpp"
#include "feeds/feed_save.hpp"
#include "feeds/feed_store.hpp"
#include "feeds/followed_feeds.hpp"
#include "library_db/settings.hpp"
#include "pictures/picture_cache_wakeup.hpp"
#include "records/json_form.hpp"
#include "values/timestamp.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace tessalytack::commands {
namespace {

values::UtcTime utc_now(const App& app) { return app.runtime().clock().utc_now(); }

// Both refusals share one error code; the detail tells an address that cannot be read from one of
// an unsupported kind.
error::CommandError error_from_refusal(feeds::FeedUrlRefusal refusal) {
  const auto detail =
      refusal == feeds::FeedUrlRefusal::invalid ? error::ErrorDetail::invalid_url : error::ErrorDetail::unsupported_url;
  return error::command_error_new(error::ErrorCode::invalid_request, detail, feeds::feed_url_refusal_message(refusal));
}

// A void result has no value to move out, so it needs its own branch, chosen at compile time.
template <class T> std::expected<T, error::CommandError> from_refresh(std::expected<T, feeds::RefreshError> result) {
  if (!result)
    return std::unexpected(error_from_refresh(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// Hands events on only while the handle behind `deliveries` lives.
class DeliveringSink final : public events::EventSink {
public:
  DeliveringSink(events::EventSink& sink, io::Token deliveries) : sink_(&sink), deliveries_(std::move(deliveries)) {}
  // The payload is moved inside the delivered step, so an event that comes after the handle's end
  // is dropped without touching the sink.
  void emit(events::EventName event, events::Json payload) override {
    (void)deliveries_.deliver([&] { sink_->emit(event, std::move(payload)); });
  }

private:
  // Not owned, and reached only through `deliveries_`: the sink must live as long as the handle
  // behind that token.
  events::EventSink* sink_;
  io::Token deliveries_;
};

} // namespace

// Relies on the error being either a database error or an internal failure; `std::get` would throw
// on a third alternative, so a new one needs its own branch here.
error::CommandError error_from_refresh(const feeds::RefreshError& error) {
  if (const auto* database = std::get_if<db::DbError>(&error))
    return error::error_from_sqlite(*database);
  return error::command_error_new(error::ErrorCode::internal, std::nullopt,
                                  std::get<feeds::InternalFailure>(error).message);
}

// Runs on the calling thread and returns when the refresh is done. If the library, the cache or
// the refresher is not registered, it does nothing and counts as a success.
std::expected<void, feeds::RefreshError> run_feed_refresh(const States& states, events::EventSink& events,
                                                          const feeds::RefreshScope& scope) {
  const auto library = states.find<library_db::DbState>();
  const auto cache = states.find<feeds::FeedCache>();
  const auto refresher = states.find<feeds::FeedRefresher>();
  if (!library || !cache || !refresher)
    return {};
  return refresher->run(*library, *cache, scope, events);
}

// Follows the same rule as `run_feed_refresh`: with one of the three states absent there is
// nothing to sweep, and that is no error.
std::expected<void, feeds::RefreshError> sweep_feed_cache_with_feeds(const States& states, values::UtcTime now) {
  const auto library = states.find<library_db::DbState>();
  const auto cache = states.find<feeds::FeedCache>();
  const auto refresher = states.find<feeds::FeedRefresher>();
  if (!library || !cache || !refresher)
    return {};
  return refresher->sweep(*library, *cache, now);
}

// Returns without waiting for the fetch. Its failure has no command left to answer, so it goes to
// the diagnostics. Without a uid the scope stays at its default.
void schedule_feed_refresh(const App& app, std::optional<std::string> feed_uid) {
  feeds::RefreshScope scope;
  if (feed_uid)
    scope = {.kind = feeds::RefreshScope::one, .uid = std::move(*feed_uid)};
  // The task may start after the handle is gone (the program or a test ending first): it keeps
  // the states it runs on and tells only while the handle lives.
  app.runtime().run_task(
      [library = app.states().find<library_db::DbState>(), cache = app.states().find<feeds::FeedCache>(),
       refresher = app.states().find<feeds::FeedRefresher>(), deliveries = app.deliveries(),
       events = std::make_shared<DeliveringSink>(app.sink(), app.deliveries()), scope = std::move(scope)] {
        // This check covers a handle that ended before the task began. If it ends during the run,
        // the refresh goes on, but `DeliveringSink` drops the events that follow.
        if (!library || !cache || !refresher || deliveries.cancelled())
          return;
        if (auto ran = refresher->run(*library, *cache, scope, *events); !ran)
          diag("Fetching new feeds failed: {}", feeds::refresh_error_message(ran.error()));
      });
}

// Sends the whole list anew instead of the difference, so the page can replace what it has. A
// failed listing sends nothing and is not reported: the callers' changes are already made, and
// their answers should not fail for it.
void emit_feeds_changed(const App& app, library_db::DbState& library) {
  const auto cache = app.states().find<feeds::FeedCache>();
  auto feeds = feeds::list_feeds_with_state(library, cache.get(), utc_now(app));
  if (feeds)
    app.events().emit(events::EventName::feeds_changed, records::to_json(feeds::FeedsChanged{std::move(*feeds)}));
}

std::expected<std::vector<feeds::FeedSummary>, error::CommandError>
list_feeds(const App& app, std::shared_ptr<library_db::DbState> state) {
  // The cache may be unregistered, and the listing then gets a null pointer for it. Unlike in
  // `emit_feeds_changed`, a failure here is the command's answer.
  const auto cache = app.states().find<feeds::FeedCache>();
  return from_refresh(feeds::list_feeds_with_state(*state, cache.get(), utc_now(app)));
}

std::expected<feeds::FeedSummary, error::CommandError> subscribe_feed(const App& app,
                                                                      std::shared_ptr<library_db::DbState> state,
                                                                      std::string url, std::optional<std::string> title,
                                                                      feeds::FeedDestination destination) {
  const auto refresher = app.states().find<feeds::FeedRefresher>();
  // Uses the refresher's own address filter when there is one, so an address is judged at
  // subscription by the rule set for fetching; otherwise only public addresses pass.
  const auto address = feeds::check_feed_url(url, refresher ? refresher->limits().address_filter : net::is_public_ip);
  if (!address)
    return std::unexpected(error_from_refusal(address.error()));
  // TRY leaves at once on failure, so no event and no refresh follow a feed that was not stored.
  const feeds::FeedSummary feed = TRY(with_library(state, [&](db::Connection& connection) {
    // The address goes in as the check parsed it, not as the text that was typed.
    return feeds::insert_feed(connection, address->href(), title, destination);
  }));
  // The list goes out before the fetch is scheduled, so the page can show the new feed while its
  // posts are still to come.
  emit_feeds_changed(app, *state);
  schedule_feed_refresh(app, feed.uid);
  return feed;
}

// Title and destination have no bearing on what is fetched, so unlike a change of address this
// schedules no refresh.
std::expected<feeds::FeedSummary, error::CommandError> update_feed(const App& app,
                                                                   std::shared_ptr<library_db::DbState> state,
                                                                   std::string uid, std::optional<std::string> title,
                                                                   std::optional<feeds::FeedDestination> destination) {
  const feeds::FeedSummary feed = TRY(with_library(
      state, [&](db::Connection& connection) { return feeds::update_feed_row(connection, uid, title, destination); }));
  emit_feeds_changed(app, *state);
  return feed;
}

std::expected<void, error::CommandError> unsubscribe_feed(const App& app, std::shared_ptr<library_db::DbState> state,
                                                          std::string uid) {
  // The library goes first, because this row is what makes the feed followed. If deleting it
  // fails, the cached posts are left alone.
  TRY(with_library(state, [&](db::Connection& connection) { return feeds::delete_feed(connection, uid); }));
  // From here on the feed is gone, so a failure to drop its posts is noted in the diagnostics and
  // the command still succeeds. `run_step` turns that failure into a value that can be noted.
  const auto cache = app.states().find<feeds::FeedCache>();
  if (auto forgot = run_step([&]() -> std::expected<void, error::CommandError> {
        feeds::forget_feed_posts(cache.get(), uid);
        return {};
      });
      !forgot)
    diag("Forgetting a feed's posts failed: {}", forgot.error().message);
  emit_feeds_changed(app, *state);
  return {};
}

// Three steps in a fixed order: read the new address from the cache, change the feed in the
// library, then clear the note in the cache. Clearing last means that a refused or taken address
// leaves the move on offer. The connections are used one after the other, not nested.
std::expected<feeds::FeedSummary, error::CommandError> accept_feed_move(const App& app,
                                                                        std::shared_ptr<library_db::DbState> state,
                                                                        std::shared_ptr<feeds::FeedCache> feed_cache,
                                                                        std::string uid) {
  const std::optional<std::string> moved_to = TRY(
      with_feed_cache(*feed_cache, [&](db::Connection& connection) { return feeds::feed_moved_to(connection, uid); }));
  if (!moved_to)
    return std::unexpected(error::invalid_request_error("This feed has not moved"));
  const feeds::FeedSummary feed = TRY(
      with_library(state, [&](db::Connection& connection) -> std::expected<feeds::FeedSummary, error::CommandError> {
        // Of the three ways to fail, a refused address and one that another feed has are the
        // request's fault; what remains must be a database error, as `std::get` assumes.
        auto changed = feeds::change_feed_url(connection, uid, *moved_to);
        if (changed)
          return std::move(*changed);
        if (const auto* refusal = std::get_if<feeds::FeedUrlRefusal>(&changed.error()))
          return std::unexpected(error_from_refusal(*refusal));
        if (std::holds_alternative<feeds::FeedAddressTaken>(changed.error()))
          return std::unexpected(error::invalid_request_error(feeds::FeedAddressTaken::message));
        return std::unexpected(error::error_from_sqlite(std::get<db::DbError>(changed.error())));
      }));
  TRY(with_feed_cache(*feed_cache,
                      [&](db::Connection& connection) { return feeds::clear_feed_moved_to(connection, uid); }));
  emit_feeds_changed(app, *state);
  // The feed now has another address, so it is fetched at once instead of at its next turn.
  schedule_feed_refresh(app, feed.uid);
  return feed;
}

std::expected<void, error::CommandError> clear_feed_cache(const App& app, std::shared_ptr<library_db::DbState> state,
                                                          std::shared_ptr<feeds::FeedCache> feed_cache) {
  TRY(with_feed_cache(*feed_cache, [](db::Connection& connection) { return feeds::empty_feed_cache(connection); }));
  // The posts' pictures are no longer shown anywhere.
  if (const auto sweep = app.states().find<pictures::Wakeup>())
    sweep->notify();
  // The followed feeds themselves are untouched, but the list is built with the cache's state as
  // well, so it has to go out again.
  emit_feeds_changed(app, *state);
  return {};
}

std::expected<void, error::CommandError>
set_feeds_refresh_minutes(const App& app, std::shared_ptr<library_db::DbState> state, std::uint32_t minutes) {
  // Checked before anything is written, so a number that is not accepted reaches neither the
  // setting nor the schedule.
  if (!feeds::refresh_minutes_accepted(minutes))
    return std::unexpected(error::invalid_request_error(feeds::kRefreshMinutesRefusal));
  // Settings are stored as text: 60 minutes are written as `60`.
  TRY(with_library(state, [&](db::Connection& connection) {
    return library_db::write_setting(connection, "feeds_refresh_minutes", std::to_string(minutes));
  }));
  // The setting alone does not touch the cache, so the new interval and the current time are given
  // to it here. Without a registered cache, the stored setting is all there is to change.
  if (const auto cache = app.states().find<feeds::FeedCache>())
    TRY(with_feed_cache(*cache, [&](db::Connection& connection) {
      return feeds::reschedule_feeds(connection, utc_now(app), minutes);
    }));
  return {};
}

// Unlike `schedule_feed_refresh`, this waits for the refresh and answers with its failure. The app
// outlives the call, so events go straight to its sink. Without a uid, every feed is in scope.
std::expected<void, error::CommandError> refresh_feeds(const App& app, std::optional<std::string> feed_uid) {
  feeds::RefreshScope scope{.kind = feeds::RefreshScope::all};
  if (feed_uid)
    scope = {.kind = feeds::RefreshScope::one, .uid = std::move(*feed_uid)};
  return from_refresh(run_feed_refresh(app.states(), app.sink(), scope));
}

std::expected<feeds::FeedItemPage, error::CommandError> list_feed_items(std::shared_ptr<feeds::FeedCache> feed_cache,
                                                                        std::shared_ptr<library_db::DbState> state,
                                                                        feeds::FeedItemQuery query) {
  // The posts and the bookmarks are in different databases, so the join is done by hand: the page
  // of posts, then the uids of the saved ones, then their ids from the library.
  feeds::PostPage page = TRY(with_feed_cache(
      *feed_cache, [&](db::Connection& connection) { return feeds::query_feed_items(connection, query); }));
  std::vector<std::string> uids;
  for (const feeds::ListedPost& post : page.rows)
    if (post.bookmark_uid)
      uids.push_back(*post.bookmark_uid);
  // Also for a page without saved posts, so that every page costs the same steps.
  const auto ids = TRY(
      with_library(state, [&](db::Connection& connection) { return feeds::bookmark_ids_by_uid(connection, uids); }));
  feeds::FeedItemPage answer{.next = std::move(page.next)};
  answer.items.reserve(page.rows.size());
  // The order of the rows is kept. For three posts with the uids a, none and b, the lookup gets a
  // and b; if the library knows b alone, only the third post is given an id here. An unknown uid
  // is no error.
  for (feeds::ListedPost& post : page.rows) {
    if (post.bookmark_uid)
      if (const auto found = ids.find(*post.bookmark_uid); found != ids.end())
        post.item.bookmark_id = found->second;
    answer.items.push_back(std::move(post.item));
  }
  return answer;
}

std::expected<feeds::FeedArticle, error::CommandError> get_feed_article(std::shared_ptr<feeds::FeedCache> feed_cache,
                                                                        std::int64_t id) {
  return with_feed_cache(*feed_cache, [id](db::Connection& connection) { return feeds::feed_article(connection, id); });
}

// Without a uid or an `up_to`, the empty option is passed on as it is and the query decides what
// it covers. The answer is the number of posts that were changed.
std::expected<std::uint32_t, error::CommandError>
mark_feed_read(const App& app, std::shared_ptr<feeds::FeedCache> feed_cache, std::shared_ptr<library_db::DbState> state,
               std::optional<std::string> feed_uid, std::optional<std::string> up_to) {
  const std::int64_t marked = TRY(with_feed_cache(*feed_cache, [&](db::Connection& connection) {
    return feeds::mark_feed_read_rows(connection, feed_uid, up_to, values::now_timestamp());
  }));
  // Marking what is already read changes no row and so sends no event, which spares the page a new
  // list.
  if (marked != 0)
    emit_feeds_changed(app, *state);
  return static_cast<std::uint32_t>(marked);
}

// Works in both directions: `read` says whether the posts become read or unread. As in
// `mark_feed_read`, the list goes out only if a row changed, since it is built from the cache's
// state too.
std::expected<void, error::CommandError> set_feed_items_read(const App& app,
                                                             std::shared_ptr<feeds::FeedCache> feed_cache,
                                                             std::shared_ptr<library_db::DbState> state,
                                                             std::vector<std::int64_t> ids, bool read) {
  const std::int64_t changed = TRY(with_feed_cache(*feed_cache, [&](db::Connection& connection) {
    return feeds::set_feed_items_read_rows(connection, ids, read, values::now_timestamp());
  }));
  if (changed != 0)
    emit_feeds_changed(app, *state);
  return {};
}

std::expected<feeds::SavedFeedItem, error::CommandError>
save_feed_item(const App& app, std::shared_ptr<library_db::DbState> state, std::shared_ptr<feeds::FeedCache> feed_cache,
               std::int64_t id, feeds::SavePlace place, bool favorite) {
  // The loader takes a list of ids and leaves out what it does not find, so an empty result means
  // the post is no longer cached. That is answered with the same error as a query without rows.
  const auto posts = TRY(with_feed_cache(
      *feed_cache, [id](db::Connection& connection) { return feeds::load_posts_for_saving(connection, {id}); }));
  if (posts.empty())
    return std::unexpected(
        error::error_from_sqlite(db::DbError::of(db::DbErrorKind::NoRows, std::string(db::kNoRowsMessage))));
  // Refers into `posts`, which has to stay alive until the post is marked as saved below.
  const feeds::PostToSave& post = posts.front();
  // The bookmark and its undo entry are made in one step, holding the journal and the library
  // together.
  const feeds::FeedItemSave save = TRY(with_library_and_journal(
      state,
      [&](library::UndoJournal& journal,
          db::Connection& connection) -> std::expected<feeds::FeedItemSave, error::CommandError> {
        // Finding no row is expected: a post can still be cached after its feed was dropped.
        // Another database error ends the save.
        auto followed = feeds::load_feed_by_uid(connection, post.feed_uid);
        if (!followed && followed.error().kind != db::DbErrorKind::NoRows)
          return std::unexpected(error::error_from_sqlite(followed.error()));
        feeds::FeedSummary feed;
        {
          // Briefly, inside the library's locks.
          auto cache = feed_cache->connection.lock();
          // The cache is locked while the library is held, so code elsewhere must not wait for the
          // library with the cache locked, or the two could block each other. The block ends
          // before the bookmark is written, which frees the cache early.
          if (!cache)
            return std::unexpected(error::error_from_poisoned_lock(cache.error()));
          if (followed) {
            feed = std::move(*followed);
          } else {
            // No longer followed: the cached site stands in for the feed.
            const auto site = TRY(error::from_sqlite_result(feeds::feed_site_url(**cache, post.feed_uid)));
            feed = feeds::FeedSummary{.uid = post.feed_uid, .url = site.value_or(""), .site_url = site};
          }
          // The feed's own title is needed only when it has none set; looking it up in the cache
          // also covers a feed that is no longer followed.
          if (!feed.title)
            feed.feed_title = TRY(error::from_sqlite_result(feeds::feed_title_in_cache(**cache, feed.uid)));
        }
        auto saved = feeds::save_post_in_library(journal, connection, post, feed, place, favorite);
        if (saved)
          return std::move(*saved);
        // A post without a usable link is the request's fault and gets the invalid address detail;
        // the other alternative is a database error.
        if (std::holds_alternative<feeds::NoLinkToSave>(saved.error()))
          return std::unexpected(error::command_error_new(
              error::ErrorCode::invalid_request, error::ErrorDetail::invalid_url, feeds::NoLinkToSave::message));
        return std::unexpected(error::error_from_sqlite(std::get<db::DbError>(saved.error())));
      }));
  // The bookmark, its undo and its event are real by now: a failed mark is told, not answered;
  // saving the post again finds the bookmark by its address.
  if (auto marked = with_feed_cache(*feed_cache,
                                    [&](db::Connection& connection) {
                                      return feeds::mark_post_saved(connection, post.id, save.bookmark_uid,
                                                                    values::now_timestamp());
                                    });
      !marked)
    diag("Marking a saved post failed: {}", marked.error().message);
  // A new bookmark is announced as a saved link, a restored one as an update. If the post was
  // saved already and is neither, no bookmark event goes out, but the feed list still does.
  if (save.created)
    announce_saved_link(app, state, capture::created_outcome(save.bookmark));
  else if (save.restored)
    emit_bookmark_changed(app, records::ChangeKind::updated, save.bookmark);
  emit_feeds_changed(app, *state);
  return feeds::SavedFeedItem{.bookmark = save.bookmark, .created = save.created, .command = save.command};
}

// Makes the step that turns a feed's posts into inbox bookmarks and returns how many it made. The
// step keeps a reference to `app`, so it must not be called after the app is gone.
feeds::InboxStep inbox_save_step(const App& app) {
  return [&app](const feeds::FeedSummary& feed,
                const std::vector<std::int64_t>& post_ids) -> std::expected<std::uint64_t, feeds::RefreshError> {
    const auto state = app.states().find<library_db::DbState>();
    const auto cache = app.states().find<feeds::FeedCache>();
    // An absent state, an empty list or a feed with another destination means nothing to save: the
    // answer is 0, not an error.
    if (!state || !cache || post_ids.empty() || feed.destination != feeds::FeedDestination::inbox)
      return 0;
    feeds::FeedSummary summary = feed;
    // Takes the posts from the front up to the limit: if the limit were 20, 50 ids would give the
    // first 20 and 3 ids all 3. The `min` keeps the end iterator within the list.
    const std::vector<std::int64_t> first(
        post_ids.begin(),
        post_ids.begin() + static_cast<std::ptrdiff_t>(std::min(post_ids.size(), feeds::kInboxPostsPerFetch)));
    std::vector<feeds::PostToSave> posts;
    {
      // The cache is locked just for reading and let go at the end of the block, before the
      // library is taken. Holding it longer would reverse the order that `save_feed_item` uses and
      // could block both.
      auto connection = cache->connection.lock();
      if (!connection)
        return std::unexpected(feeds::InternalFailure{std::string(PoisonedLock::message)});
      // The cache is asked only when the feed came with neither a chosen title nor its own.
      if (!summary.title && !summary.feed_title)
        summary.feed_title = TRY(feeds::feed_title_in_cache(**connection, summary.uid));
      posts = TRY(feeds::load_posts_for_saving(**connection, first));
    }
    auto made = with_library(
        state, [&](db::Connection& connection) { return feeds::insert_inbox_posts(connection, summary, posts); });
    // The refresh knows no command errors, so the library's failure is passed on as an internal
    // one with its message.
    if (!made)
      return std::unexpected(feeds::InternalFailure{made.error().message});
    {
      // Locked a second time, now that the library step is over, to note in the cache which
      // bookmark each post became.
      auto connection = cache->connection.lock();
      if (!connection)
        return std::unexpected(feeds::InternalFailure{std::string(PoisonedLock::message)});
      // Read once, so the posts of one fetch carry the same time.
      const std::string now = values::now_timestamp();
      for (const feeds::InboxSaved& saved : *made)
        TRY(feeds::mark_post_saved(**connection, saved.post_id, saved.bookmark_uid, now));
    }
    // Announced after the marks are written and outside the block, so the cache is not locked
    // while the events go out.
    for (const feeds::InboxSaved& saved : *made)
      announce_saved_link(app, state, capture::created_outcome(saved.bookmark));
    return made->size();
  };
}

} // namespace tessalytack::commands
