// The activity record that the tag-name cleanup leaves in the settings store, and the form in
// which the interface lists it, with the name split so that invisible characters show.
// Plain values; any thread.
#pragma once

#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::records {

enum class ActivityAction { renamed, merged, removed };

constexpr auto json_form(std::type_identity<ActivityAction>) {
  return enumeration<ActivityAction>("renamed", "merged", "removed");
}

// One entry as written.
struct ActivityEntry {
  std::string at;
  ActivityAction action = ActivityAction::renamed;
  std::string uid;
  // The tag's name before the cleanup.
  std::string name;
  std::optional<std::string> now_named;
  std::optional<std::string> into;
  std::vector<std::string> bookmarks;
  // Further bookmarks that carried the tag beyond those listed.
  std::uint64_t more_bookmarks = 0;
};

constexpr auto json_form(std::type_identity<ActivityEntry>) {
  using E = ActivityEntry;
  return record<E>("ActivityEntry", field("at", &E::at), field("action", &E::action), field("uid", &E::uid),
                   field("name", &E::name), field("now_named", &E::now_named), field("into", &E::into),
                   field("bookmarks", &E::bookmarks), field("more_bookmarks", &E::more_bookmarks));
}

// The settings keys of all entries begin with this.
inline constexpr std::string_view activity_key_prefix = "tag_cleanup/";

// The settings key of the entry numbered `number` within its cleanup run; keys of one run sort
// in the order they were written.
[[nodiscard]] std::string activity_key(const ActivityEntry& entry, std::uint32_t number);

// A value that is read and dropped: its key still counts when repeats are refused.
struct Ignored {};

template <> struct Codec<Ignored> {
  template <class J> static ReadResult<Ignored> read(const J&, const ReadContext&) { return Ignored{}; }
};

// The number of elements of an array, whatever they hold.
struct ItemCount {
  std::size_t count = 0;
};

template <> struct Codec<ItemCount> {
  template <class J> static ReadResult<ItemCount> read(const J& value, const ReadContext&) {
    if (!value.is_array())
      return std::unexpected(invalid_type(describe(value), "a sequence"));
    return ItemCount{value.size()};
  }
};

// An entry as read back for the listing: only the action is required.
struct StoredActivity {
  std::string at;
  ActivityAction action = ActivityAction::renamed;
  Ignored uid;
  std::string name;
  std::optional<std::string> now_named;
  Ignored into;
  ItemCount bookmarks;
  std::uint64_t more_bookmarks = 0;
};

constexpr auto json_form(std::type_identity<StoredActivity>) {
  using S = StoredActivity;
  constexpr Rule optional = Rule::defaulted;
  return record<S>("ActivityEntry", field("at", &S::at, optional), field("action", &S::action),
                   field("uid", &S::uid, optional), field("name", &S::name, optional),
                   field("now_named", &S::now_named, optional), field("into", &S::into, optional),
                   field("bookmarks", &S::bookmarks, optional), field("more_bookmarks", &S::more_bookmarks, optional));
}

// Reads a stored entry: a repeated key or anything after the value fails it.
[[nodiscard]] ReadResult<StoredActivity> read_stored_activity(std::string_view text);

struct ActivityPart {
  std::string text;
  bool unseen = false;

  friend bool operator==(const ActivityPart&, const ActivityPart&) = default;
};

constexpr auto json_form(std::type_identity<ActivityPart>) {
  return record<ActivityPart>("ActivityPart", field("text", &ActivityPart::text),
                              field("unseen", &ActivityPart::unseen));
}

// One entry as the interface lists it.
struct ActivityView {
  std::string key;
  std::string at;
  ActivityAction action = ActivityAction::renamed;
  std::vector<ActivityPart> parts;
  std::optional<std::string> now_named;
  std::uint32_t bookmarks = 0;
};

constexpr auto json_form(std::type_identity<ActivityView>) {
  using V = ActivityView;
  return record<V>("ActivityView", field("key", &V::key), field("at", &V::at), field("action", &V::action),
                   field("parts", &V::parts), field("now_named", &V::now_named), field("bookmarks", &V::bookmarks));
}

// How the one-line text cleaner treats each character of a name.
enum class CharMark { kept, space, dropped };

struct MarkedChar {
  char32_t code_point = 0;
  CharMark mark = CharMark::kept;
};

// Splits a marked name into visible runs and one unseen "U+XXXX" piece per character that the
// cleaner drops or turns into a space (the space then shows as a kept character).
[[nodiscard]] std::vector<ActivityPart> activity_parts(std::span<const MarkedChar> name);

// The listing form of a stored entry under `key`; `name` is the entry's name as the cleaner marks it.
[[nodiscard]] ActivityView activity_view(std::string key, const StoredActivity& entry,
                                         std::span<const MarkedChar> name);

} // namespace tessalytack::records
