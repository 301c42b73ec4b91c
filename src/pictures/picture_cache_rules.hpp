// The age rules of the picture cache's files, shared by its lookups and its sweep. Any thread.
#pragma once

#include "pictures/picture_cache.hpp"

#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

namespace tessalytack::pictures {

inline constexpr auto picture_day = std::chrono::seconds(86400);
inline constexpr auto picture_week = std::chrono::seconds(604800);
// What a temporary picture file carries after its final name.
inline constexpr std::string_view picture_partial_infix = ".partial-";

// The key and ending of a cache file's name, as views into it; none for a name that is not the
// cache's.
struct PictureFileNameParts {
  std::string_view key;
  std::string_view ending;
};
[[nodiscard]] std::optional<PictureFileNameParts> picture_file_name_parts(std::string_view name);

// A marker's reason from its content: anything but the two words, an unreadable marker
// included, is a plain miss.
[[nodiscard]] constexpr MissReason miss_reason_of(std::string_view content) {
  if (content == "refused") {
    return MissReason::Refused;
  }
  if (content == "timeout") {
    return MissReason::Timeout;
  }
  return MissReason::Plain;
}

// A timeout marker lives a day; every other marker a week.
[[nodiscard]] constexpr std::chrono::seconds marker_life(MissReason reason) {
  return reason == MissReason::Timeout ? picture_day : picture_week;
}

// Now minus a file's modification time; a time in the future counts as no age at all.
[[nodiscard]] inline std::chrono::seconds age_since(const std::timespec& modified, PictureClock::time_point now) {
  const auto at = PictureClock::time_point(std::chrono::duration_cast<PictureClock::duration>(
      std::chrono::seconds(modified.tv_sec) + std::chrono::nanoseconds(modified.tv_nsec)));
  return at > now ? std::chrono::seconds(0) : std::chrono::duration_cast<std::chrono::seconds>(now - at);
}

} // namespace tessalytack::pictures
