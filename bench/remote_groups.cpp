/*
 * Derives a bookmark's uid, URL and title from its number alone, so equal numbers describe the
 * same bookmark.
 */
#include "remote_groups.hpp"

#include <fmt/format.h>

namespace tessalytack::bench {

// Eleven zero-padded digits after the e fill the uid's last group of twelve: 7 ends in
// e00000000007. Keep the number within 0 to 99999999999, or the parse below has no uid to give.
std::string remote_uid(std::int64_t number) { return fmt::format("00000000-0000-4000-8000-e{:011d}", number); }
std::string remote_url(std::int64_t number) { return fmt::format("https://remote{}.example/page", number); }

sync::Group whole_remote_bookmark(std::int64_t number, const sync::Clock& clock) {
  sync::Group group{sync::EntityKind::Bookmark, *sync::Uuid::parse(remote_uid(number)), {}, std::nullopt};
  for (const auto name : sync::kBookmarkFields) {
    // A field not named below still joins the group, as null.
    sync::json::Value value = nullptr;
    if (name == "url")
      value = remote_url(number);
    else if (name == "title")
      value = fmt::format("Remote page {}", number);
    else if (name == "is_favorite")
      value = false;
    else if (name == "created_at")
      value = "2026-03-01T10:00:00.000Z";
    else if (name == "reading_progress")
      value = 0.0;
    group.fields.push_back({std::string(name), value, clock});
  }
  return group;
}

} // namespace tessalytack::bench
