#include "commands/feeds/discovery_commands.hpp"

#include "commands/with_library.hpp"
#include "library_db/db_state.hpp"

#include <chrono>
#include <string_view>

namespace tessalytack::commands {

namespace {

// The program registers its own (with the icon service); without them, the guard's defaults.
feeds::DiscoverySettings discovery_settings(const App& app) {
  if (const auto registered = app.states().find<feeds::DiscoverySettings>())
    return *registered;
  return {};
}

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
    return fetch_failure_error(feeds::PageFetchFailure::unreadable);
  case feeds::FetchError::blocked:
  case feeds::FetchError::status: {
    const std::string code = fetch.kind == feeds::FetchError::status && fetch.status_code == 403
                                 ? feeds::fetch_error_code(feeds::FetchError::blocked, 0)
                                 : feeds::fetch_error_code(fetch.kind, fetch.status_code);
    return error::command_error_new(ErrorCode::network, ErrorDetail::service_failed,
                                    "The feed could not be read (" + code + ")");
  }
  default:
    return error::invalid_request_error("Not a feed the app can read");
  }
}

} // namespace

error::CommandError fetch_failure_error(feeds::PageFetchFailure failure) {
  using error::ErrorCode;
  using error::ErrorDetail;
  switch (failure) {
  case feeds::PageFetchFailure::refused:
    return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::unsupported_url,
                                    "Pages on this computer or the local network are not requested");
  case feeds::PageFetchFailure::timed_out:
    return error::command_error_new(ErrorCode::network, ErrorDetail::service_failed, "The site did not answer in time");
  case feeds::PageFetchFailure::unreadable:
    break;
  }
  return error::command_error_new(ErrorCode::network, ErrorDetail::no_connection, "The page could not be read");
}

std::expected<feeds::FeedPreview, error::CommandError> preview_feed(const App& app, std::string url) {
  auto preview = feeds::fetch_feed_preview(app.runtime(), url, discovery_settings(app));
  if (!preview)
    return std::unexpected(feed_preview_error(preview.error()));
  return std::move(*preview);
}

std::expected<feeds::LinkPreview, error::CommandError> preview_link(const App& app, std::string url) {
  const auto now = std::chrono::steady_clock::now();
  // The program keeps one; without it every preview is fetched.
  const auto cache = app.states().find<feeds::LinkPreviewCache>();
  std::optional<feeds::LinkPreview> preview = cache ? cache->cached(url, now) : std::nullopt;
  if (!preview) {
    auto fetched = feeds::fetch_link_preview(app.runtime(), url, discovery_settings(app));
    if (!fetched)
      return std::unexpected(fetch_failure_error(fetched.error()));
    if (cache)
      cache->remember(url, *fetched, now);
    preview = std::move(*fetched);
  }
  if (const auto state = app.states().find<library_db::DbState>()) {
    std::vector<std::string> candidates;
    if (!preview->feeds.empty())
      candidates.push_back(preview->feeds.front().url);
    candidates.push_back(preview->url);
    preview->subscribed_uid = TRY(with_library(
        state, [&](db::Connection& connection) -> std::expected<std::optional<std::string>, error::CommandError> {
          return feeds::feed_uid_by_url(connection, candidates);
        }));
  }
  return std::move(*preview);
}

} // namespace tessalytack::commands
