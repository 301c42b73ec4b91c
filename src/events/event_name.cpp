/*
 * Looks up an event's page name in a table indexed by the enumerator, so both lists must keep one
 * order: library_status is 3 and gives "library-status".
 */
#include "events/event_name.hpp"

#include <array>

namespace tessalytack::events {
namespace {

constexpr std::array<std::string_view, kEventCount> kEventNames = {
    "bookmark-changed", "bookmarks-changed",  "library-invalidated",
    "library-status",   "duplicates-changed", "feeds-changed",
    "feeds-refresh",    "import-progress",    "list-download-progress",
    "preview-refresh",  "link-check",         "capture-status",
    "mcp-status",       "sync-status",        "update-status",
    "backup-folder",    "open-request",       "close-to-background",
};

// Catches an enumerator added at the end without raising kEventCount; it does not check the order.
static_assert(static_cast<std::size_t>(EventName::close_to_background) + 1 == kEventCount);

} // namespace

std::string_view event_name(EventName event) { return kEventNames.at(static_cast<std::size_t>(event)); }

} // namespace tessalytack::events
