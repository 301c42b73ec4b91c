// Change records on the sync wire: the entity kinds and their field names, clocks, field
// changes, deletions, groups and version vectors, their compact JSON form, their readers, and
// the strict key check every incoming list of groups passes first. Any thread.
#pragma once

#include "sync/protocol/frame_error.hpp"
#include "sync/protocol/json/value.hpp"
#include "sync/protocol/json/writer.hpp"
#include "sync/protocol/uuid.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::sync {

// The number is the store's entity code.
enum class EntityKind : std::uint8_t { Collection = 0, Tag = 1, Bookmark = 2, Link = 3, Feed = 4 };

inline constexpr std::array<std::string_view, 5> kEntityNames = {"collection", "tag", "bookmark", "link", "feed"};

std::string_view entity_name(EntityKind kind);
std::optional<EntityKind> entity_of_name(std::string_view name);

// The wire names of each entity's fields; a field's place here is its number in the store.
inline constexpr std::array<std::string_view, 5> kCollectionFields = {"name", "color", "icon", "position", "parent"};
inline constexpr std::array<std::string_view, 1> kTagFields = {"name"};
inline constexpr std::array<std::string_view, 17> kBookmarkFields = {
    "url",         "title",      "description",      "image_url",  "favicon_url", "notes",
    "is_favorite", "collection", "triaged_at",       "deleted_at", "source",      "source_name",
    "created_at",  "reading_at", "reading_progress", "read_at",    "site_name"};
inline constexpr std::array<std::string_view, 3> kFeedFields = {"url", "title", "destination"};

// The field names of an entity with a table of its own; empty for links, whose fields are tag uids.
std::span<const std::string_view> entity_fields(EntityKind kind);

struct Clock {
  std::uint64_t hlc = 0;
  Uuid replica;
  std::uint64_t counter = 0;
  friend bool operator==(const Clock&, const Clock&) = default;
};

struct FieldChange {
  // The wire name of the field; for a link group the tag's uid text.
  std::string field;
  json::Value value;
  Clock clock;
  friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

struct Gone {
  Clock clock;
  // The record that took this one's place; none for a plain deletion.
  std::optional<Uuid> merged_into;
  friend bool operator==(const Gone&, const Gone&) = default;
};

struct Group {
  EntityKind entity = EntityKind::Collection;
  // For a link group, the bookmark's uid.
  Uuid uid;
  std::vector<FieldChange> fields;
  std::optional<Gone> gone;
  friend bool operator==(const Group&, const Group&) = default;
};

// Per replica, the highest counter known; an absent replica counts as 0.
using VersionVector = std::map<Uuid, std::uint64_t>;

std::uint64_t vector_counter(const VersionVector& vector, const Uuid& replica);

// Writers: keys in the order "entity", "uid", "fields" (left out when empty), "gone" (left out
// when none); "field", "value", "clock"; "hlc", "replica", "counter"; "clock", "merged_into"
// (null when none). A vector is an object of replica texts in ascending order.
void write_clock(json::Writer& writer, const Clock& clock);
void write_group(json::Writer& writer, const Group& group);
void write_vector(json::Writer& writer, const VersionVector& vector);
// Appends one group's compact JSON to `out`: the text the changes message carries and the size
// a delta measures its batches by.
void write_group_json(const Group& group, std::string& out);

// Readers of a parsed tree; each answers the record or a refusal text. Objects only: incoming
// groups have passed check_change_groups, which refuses the array form. Clock values and
// counters (also a vector's) of 2^63 and more are refused: a library could not keep them.
[[nodiscard]] std::expected<EntityKind, std::string> read_entity_kind(const json::Value& value);
[[nodiscard]] std::expected<Clock, std::string> read_clock(const json::Value& value);
[[nodiscard]] std::expected<FieldChange, std::string> read_field_change(const json::Value& value);
[[nodiscard]] std::expected<Gone, std::string> read_gone(const json::Value& value);
[[nodiscard]] std::expected<Group, std::string> read_group(const json::Value& value);
[[nodiscard]] std::expected<VersionVector, std::string> read_vector(const json::Value& value);

// The strict check of the "groups" array of an incoming changes message: objects only, known keys
// only at every level, known entity names and field names (tag uids for links). The first fault
// ends it with Malformed "expected an object" or UnknownField "<path>".
[[nodiscard]] std::expected<void, FrameError> check_change_groups(const json::Array& groups);

} // namespace tessalytack::sync
