/*
 * Answers previews of feeds and links, and turns their fetch failures into command errors. Fetches
 * report back through callbacks that carry `done`, so the commands return before the answer is
 * there. A link preview comes from the cache or from a fetch, and both paths end in
 * `answer_with_subscription`, which adds from the library whether it is followed. Feed previews
 * skip the cache and the library.
 */
#include "commands/feeds/discovery_commands.hpp"

#include "commands/with_library.hpp"
#include "library_db/db_state.hpp"
#include "net/fetch_failure.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::commands {

namespace {

// The program registers its own (with the icon service); without them, the guard's defaults.
feeds::DiscoverySettings discovery_settings(const App& app) {
  if (const auto registered = app.states().find<feeds::DiscoverySettings>())
    return *registered;
  return {};
}

// An address refused before any fetch is an invalid request. Fetch failures that a page can have
// too go through `fetch_failure_error`, so both kinds of preview use the same words for them.
error::CommandError feed_preview_error(const feeds::FeedPreviewFailure& failure) {
  using error::ErrorCode;
  using error::ErrorDetail;
  if (const auto* refusal = std::get_if<feeds::FeedUrlRefusal>(&failure))
    return error::command_error_new(ErrorCode::invalid_request,
                                    *refusal == feeds::FeedUrlRefusal::invalid ? ErrorDetail::invalid_url
                                                                               : ErrorDetail::unsupported_url,
                                    feeds::feed_url_refusal_message(*refusal));
  const auto& fetch = std::get<feeds::FetchError>(failure);
  switch (fetch.kind) {
  case feeds::FetchError::refused:
    return fetch_failure_error(feeds::PageFetchFailure::refused);
  case feeds::FetchError::timeout:
    return fetch_failure_error(feeds::PageFetchFailure::timed_out);
  case feeds::FetchError::connection:
    // The cause is looked at for connection failures alone; one without a more exact cause is told
    // as unreadable.
    switch (fetch.cause) {
    case net::FetchFailure::Cause::too_many_redirects:
      return fetch_failure_error(feeds::PageFetchFailure::too_many_redirects);
    case net::FetchFailure::Cause::untrusted_certificate:
      return fetch_failure_error(feeds::PageFetchFailure::untrusted_certificate);
    case net::FetchFailure::Cause::other:
      break;
    }
    return fetch_failure_error(feeds::PageFetchFailure::unreadable);
  case feeds::FetchError::blocked:
  case feeds::FetchError::status: {
    // A 403 is reported under the code of a blocked fetch, with 0 in place of the status; another
    // status, such as 404, passes its own number on.
    const std::string code = fetch.kind == feeds::FetchError::status && fetch.status_code == 403
                                 ? feeds::fetch_error_code(feeds::FetchError::blocked, 0)
                                 : feeds::fetch_error_code(fetch.kind, fetch.status_code);
    return error::command_error_new(ErrorCode::network, ErrorDetail::service_failed,
                                    "The feed could not be read (" + code + ")");
  }
  // The remaining kinds are told as an invalid request, not as a network failure.
  default:
    return error::invalid_request_error("Not a feed the app can read");
  }
}

// Whether the preview's feed, or the page itself, is followed is looked up afresh each time.
void answer_with_subscription(Done<feeds::LinkPreview> done, const App& app, feeds::LinkPreview preview) {
  // Without a library there is nothing to look up, and the preview goes out as it came.
  const auto state = app.states().find<library_db::DbState>();
  if (!state)
    return done(std::move(preview));
  // The page's first feed comes before the page's own address, which may itself be a followed
  // feed. Further feeds of the page are not looked up.
  std::vector<std::string> candidates;
  if (!preview.feeds.empty())
    candidates.push_back(preview.feeds.front().url);
  candidates.push_back(preview.url);
  // The lambdas own the candidates, the preview and `done`, so neither depends on this function's
  // locals once it has returned.
  with_library_then(
      state,
      [candidates = std::move(candidates)](
          db::Connection& connection) -> std::expected<std::optional<std::string>, error::CommandError> {
        return feeds::feed_uid_by_url(connection, candidates);
      },
      [done = std::move(done),
       preview = std::move(preview)](std::expected<std::optional<std::string>, error::CommandError> uid) mutable {
        // A failed lookup is answered as an error and the preview is dropped, so a preview without
        // a uid is not mistaken for one that was checked.
        if (!uid)
          return done(std::unexpected(std::move(uid.error())));
        preview.subscribed_uid = std::move(*uid);
        done(std::move(preview));
      });
}

} // namespace

// Picks code, detail and message together. The `no_connection` detail is kept for the unreadable
// page, whose case shares the final return with a value outside the listed ones.
error::CommandError fetch_failure_error(feeds::PageFetchFailure failure) {
  using error::ErrorCode;
  using error::ErrorDetail;
  switch (failure) {
  case feeds::PageFetchFailure::refused:
    return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::unsupported_url,
                                    "Pages on this computer or the local network are not requested");
  case feeds::PageFetchFailure::timed_out:
    return error::command_error_new(ErrorCode::network, ErrorDetail::service_failed, "The site did not answer in time");
  // The site answered, but not with a page it can be trusted for: no connection is missing, so the
  // message alone says what went wrong.
  case feeds::PageFetchFailure::too_many_redirects:
    return error::command_error_new(ErrorCode::network, std::nullopt, "The page redirects too many times");
  case feeds::PageFetchFailure::untrusted_certificate:
    return error::command_error_new(ErrorCode::network, std::nullopt, "The site's certificate is not trusted");
  case feeds::PageFetchFailure::unreadable:
    break;
  }
  return error::command_error_new(ErrorCode::network, ErrorDetail::no_connection, "The page could not be read");
}

// The callback holds `done` and nothing of `app`, so unlike in `preview_link` it needs no delivery
// token.
void preview_feed(Done<feeds::FeedPreview> done, const App& app, std::string url) {
  feeds::fetch_feed_preview(
      app.runtime(), url, discovery_settings(app),
      [done = std::move(done)](std::expected<feeds::FeedPreview, feeds::FeedPreviewFailure> preview) mutable {
        done.settle([&]() -> std::expected<feeds::FeedPreview, error::CommandError> {
          if (!preview)
            return std::unexpected(feed_preview_error(preview.error()));
          return std::move(*preview);
        });
      });
}

void preview_link(Done<feeds::LinkPreview> done, const App& app, std::string url) {
  // Read once, before the fetch, and used for both the lookup and the entry: after a fetch of 8
  // seconds the entry is already 8 seconds old when stored.
  const auto now = app.runtime().clock().steady_now();
  // The program keeps one; without it every preview is fetched.
  auto cache = app.states().find<feeds::LinkPreviewCache>();
  if (cache)
    if (std::optional<feeds::LinkPreview> cached = cache->cached(url, now))
      return answer_with_subscription(std::move(done), app, std::move(*cached));
  // `app` is captured by reference and touched only inside `deliver`, which runs the step while
  // the handle lives. The cache is held by a shared pointer, so it lasts as long as the callback.
  feeds::fetch_link_preview(app.runtime(), url, discovery_settings(app),
                            [done = std::move(done), &app, deliveries = app.deliveries(), url, now,
                             cache](std::expected<feeds::LinkPreview, feeds::PageFetchFailure> fetched) mutable {
                              (void)deliveries.deliver([&] {
                                // A failure is not remembered, so the next look at the address
                                // fetches again.
                                if (!fetched)
                                  return done(std::unexpected(fetch_failure_error(fetched.error())));
                                // Stored under the requested address and before the subscription
                                // is added, so the entry holds no followed state that could go
                                // stale.
                                if (cache)
                                  cache->remember(url, *fetched, now);
                                answer_with_subscription(std::move(done), app, std::move(*fetched));
                              });
                            });
}

} // namespace tessalytack::commands
