// The names of the events the program pushes to the page, one list for every sender. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessalytack::events {

enum class EventName : std::uint8_t {
  bookmark_changed,
  bookmarks_changed,
  library_invalidated,
  library_status,
  duplicates_changed,
  feeds_changed,
  feeds_refresh,
  import_progress,
  list_download_progress,
  preview_refresh,
  link_check,
  capture_status,
  mcp_status,
  sync_status,
  update_status,
  backup_folder,
  open_request,
  close_to_background,
};

inline constexpr std::size_t kEventCount = 18;

// The kebab-case name the page listens for.
[[nodiscard]] std::string_view event_name(EventName event);

} // namespace tessalytack::events
