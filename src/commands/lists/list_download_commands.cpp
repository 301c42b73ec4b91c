/*
 * Fetches list text over the network under a ticket, or reads it from a file. A download registers
 * its ticket first and finishes with the signal it got; in between, a cancel reaches it through
 * the same ListDownloads.
 */
#include "commands/lists/list_download_commands.hpp"

#include "base/try.hpp"
#include "commands/events.hpp"
#include "commands/with_library.hpp"
#include "feeds/feed_fetch.hpp"

#include <algorithm>
#include <limits>

namespace tessalytack::commands {

namespace {

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t saturated(std::uint64_t count) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

std::expected<records::ListDownloadOutcome, error::CommandError>
download_list(const App& app, std::shared_ptr<shared_lists::ListDownloads> downloads, std::string url,
              std::uint32_t ticket) {
  // Registered before the transfer starts, so a cancel that comes early already has a signal to
  // reach.
  const std::shared_ptr<shared_lists::CancelSignal> cancel = downloads->register_download(ticket);
  shared_lists::ListClient client = downloads->client();
  if (client.user_agent.empty())
    client.user_agent = std::string(feeds::kFeedUserAgent);
  // Shared with the transfer's callbacks, which may still run for a moment after a cancel.
  auto thinner = std::make_shared<ProgressThinner>([&clock = app.runtime().clock()] { return clock.steady_now(); });
  const Emitter events = app.events();
  const auto progress = [thinner, events, ticket](std::uint64_t received, std::optional<std::uint64_t> total) {
    // The first and last reports must go out. With a total of 1000, those at 0 and 1000 are sent
    // and one at 400 may be dropped; with no known total, only the one at 0 is certain.
    const bool must = received == 0 || (total && received == *total);
    if (!thinner->let_through(must ? ProgressThinner::Report::must_send : ProgressThinner::Report::may_skip))
      return;
    const records::ListDownloadProgress payload{ticket, saturated(received),
                                                total ? std::optional(saturated(*total)) : std::nullopt};
    events.emit(events::EventName::list_download_progress, records::to_json(payload));
  };
  records::ListDownloadOutcome outcome =
      shared_lists::download_list_text(app.runtime().transfers(), client, url, cancel, progress);
  // No path returns between the registration and this line, so failed and cancelled downloads are
  // finished too.
  downloads->finish(cancel);
  return outcome;
}

std::expected<void, error::CommandError> cancel_list_download(std::shared_ptr<shared_lists::ListDownloads> downloads,
                                                              std::uint32_t ticket) {
  downloads->cancel(ticket);
  return {};
}

std::expected<records::ListFileOutcome, error::CommandError> read_list_file(std::string path) {
  auto read = run_step([&]() -> std::expected<records::ListFileOutcome, error::CommandError> {
    return shared_lists::read_list_file_at(path);
  });
  // The step's own error is dropped for an outcome, so the caller has one kind of failure to
  // handle.
  if (!read)
    return records::ListUnreadable{};
  return std::move(*read);
}

} // namespace tessalytack::commands
