// The looks at an address before it is followed: a feed's own preview, and a link's page with the
// feeds it offers and whether one of them is followed already. Both answer later: no thread waits
// for their fetches.
#pragma once

#include "commands/app.hpp"
#include "commands/command.hpp"
#include "error/command_error.hpp"
#include "feeds/feed_discovery.hpp"

#include <expected>
#include <string>

namespace tessalytack::commands {

[[nodiscard]] error::CommandError fetch_failure_error(feeds::PageFetchFailure failure);

void preview_feed(Done<feeds::FeedPreview> done, const App& app, std::string url);

// A preview seen in the last ten minutes is answered without a request; whether its feed is
// followed is looked up afresh each time.
void preview_link(Done<feeds::LinkPreview> done, const App& app, std::string url);

} // namespace tessalytack::commands
