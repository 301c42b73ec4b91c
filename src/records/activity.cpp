/*
 * Makes the settings keys of cleanup entries, reads stored entries back and shapes them for
 * listing. The caller marks the name's characters beforehand; activity_view() has activity_parts()
 * split them and adds up the bookmarks. Nothing is kept between calls.
 */
#include "records/activity.hpp"

#include "records/json_document.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <limits>

namespace tessalytack::records {

std::string activity_key(const ActivityEntry& entry, std::uint32_t number) {
  // The zero padding makes text order follow number order up to 999999: 12 is written 000012 and
  // sorts after 000009.
  return fmt::format("{}{}/{:06}/{}", activity_key_prefix, entry.at, number, entry.uid);
}

ReadResult<StoredActivity> read_stored_activity(std::string_view text) {
  return read_json_text<StoredActivity>(text, RepeatedKeys::refused);
}

namespace {

void append_utf8(std::string& out, char32_t code_point) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  UBool failed = false;
  // A surrogate or a value above U+10FFFF sets failed and becomes U+FFFD.
  U8_APPEND(bytes, length, U8_MAX_LENGTH, static_cast<UChar32>(code_point), failed);
  if (failed)
    out += "\uFFFD";
  else
    out.append(bytes, static_cast<std::size_t>(length));
}

} // namespace

std::vector<ActivityPart> activity_parts(std::span<const MarkedChar> name) {
  std::vector<ActivityPart> parts;
  const auto keep = [&](char32_t code_point) {
    if (parts.empty() || parts.back().unseen)
      parts.push_back({.text = "", .unseen = false});
    append_utf8(parts.back().text, code_point);
  };
  for (const MarkedChar& each : name) {
    if (each.mark == CharMark::kept) {
      keep(each.code_point);
      continue;
    }
    // For a, a tab marked space, and b, the parts are "a", unseen "U+0009" and " b": keep() opens
    // a new part after an unseen one.
    parts.push_back({.text = fmt::format("U+{:04X}", static_cast<std::uint32_t>(each.code_point)), .unseen = true});
    if (each.mark == CharMark::space)
      keep(U' ');
  }
  return parts;
}

ActivityView activity_view(std::string key, const StoredActivity& entry, std::span<const MarkedChar> name) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t listed = entry.bookmarks.count;
  // Testing more_bookmarks alone first keeps the 64-bit sum from wrapping; 3 listed and 4294967295
  // more give 4294967295.
  const std::uint64_t total = entry.more_bookmarks > most ? most : std::min(most, listed + entry.more_bookmarks);
  return ActivityView{.key = std::move(key),
                      .at = entry.at,
                      .action = entry.action,
                      .parts = activity_parts(name),
                      .now_named = entry.now_named,
                      .bookmarks = static_cast<std::uint32_t>(total)};
}

} // namespace tessalytack::records
