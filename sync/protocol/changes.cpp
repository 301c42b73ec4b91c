/*
 * Turns change groups and version vectors into compact JSON and back, and vets incoming groups
 * before they are read. Received groups take two passes over one parsed tree: check_change_groups
 * refuses unknown keys, entities and field names with a FrameError, then read_group builds the
 * records and refuses wrong types, missing members and numbers too large to store with a plain
 * text. The readers do not match field names against the entity, so the check has to come first.
 * Nothing is kept between calls.
 */
#include "sync/protocol/changes.hpp"

#include "sync/protocol/json/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tessalytack::sync {

namespace {

// The places in these four lists are the numbers the readers pass to required, get and optional,
// so a new order here must be matched in read_clock, read_field_change, read_gone and read_group.
// The strict check uses the same lists as its known keys.
constexpr std::array<std::string_view, 4> kGroupMembers = {"entity", "uid", "fields", "gone"};
constexpr std::array<std::string_view, 3> kFieldMembers = {"field", "value", "clock"};
constexpr std::array<std::string_view, 3> kClockMembers = {"hlc", "replica", "counter"};
constexpr std::array<std::string_view, 2> kGoneMembers = {"clock", "merged_into"};

// Carries a refusal text over to a result of another type. The argument must hold an error, since
// error() on a result with a value is undefined; callers test it first.
template <typename T> std::unexpected<std::string> refuse(std::expected<T, std::string>&& result) {
  return std::unexpected(std::move(result).error());
}

// Clocks and counters as a library can keep them: SQLite's integers are signed, so a value of
// 2^63 or more would come back negative and count as 0, and clocks would go back.
std::expected<std::uint64_t, std::string> read_stored_u64(const json::Value& value) {
  auto number = json::read_u64(value);
  // 9223372036854775807 is the largest value accepted. A failed read skips this test and is
  // returned below with its own text.
  if (number && *number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(fmt::format("{} is beyond the clocks and counters a library keeps", *number));
  return number;
}

std::unexpected<FrameError> not_an_object() { return std::unexpected(FrameError::malformed("expected an object")); }

// Checks the key names of the clock in a field change or a deletion. A missing clock passes here,
// because read_field_change and read_gone ask for it as a required member.
std::expected<void, FrameError> check_clock_keys(const json::Value& owner) {
  const json::Value* clock = owner.find("clock");
  if (clock == nullptr)
    return {};
  const auto* members = clock->members();
  if (members == nullptr)
    return not_an_object();
  return check_known_keys(*members, kClockMembers, "clock");
}

// Works from the outside in and returns at the first fault: the group's keys, its entity, each
// field with its clock, then the deletion. The uid and the clock numbers are left to read_group.
std::expected<void, FrameError> check_group(const json::Value& group) {
  const auto* members = group.members();
  if (members == nullptr)
    return not_an_object();
  if (auto known = check_known_keys(*members, kGroupMembers, "group"); !known)
    return known;
  const json::Value* entity_value = group.find("entity");
  const std::string* entity_text = entity_value == nullptr ? nullptr : entity_value->text();
  // An entity that is missing or not text is refused like an unknown name, with nothing after
  // "entity " in the path.
  const auto entity = entity_text == nullptr ? std::nullopt : entity_of_name(*entity_text);
  if (!entity)
    return std::unexpected(FrameError::unknown_field(fmt::format("entity {}", entity_text ? *entity_text : "")));
  const auto allowed = entity_fields(*entity);
  if (const json::Value* fields = group.find("fields")) {
    // A "fields" that is not an array passes here; read_group refuses it and names the kind it
    // found.
    if (const auto* items = fields->array()) {
      for (const auto& item : *items) {
        const auto* field_members = item.members();
        if (field_members == nullptr)
          return not_an_object();
        if (auto known = check_known_keys(*field_members, kFieldMembers, "field"); !known)
          return known;
        if (auto clock = check_clock_keys(item); !clock)
          return clock;
        const json::Value* name_value = item.find("field");
        const std::string name = name_value != nullptr && name_value->text() ? *name_value->text() : std::string();
        // A link's fields are named by tag uid, so any text that parses as a Uuid will do.
        // Elsewhere the name must be in the entity's own list: "color" passes for a collection,
        // but for a tag it is refused as "tag.color".
        const bool listed = *entity == EntityKind::Link ? Uuid::parse(name).has_value()
                                                        : std::ranges::find(allowed, name) != allowed.end();
        if (!listed)
          return std::unexpected(FrameError::unknown_field(fmt::format("{}.{}", entity_name(*entity), name)));
      }
    }
  }
  // An explicit null counts as no deletion, so it is not held to the object rule.
  if (const json::Value* gone = group.find("gone"); gone != nullptr && !gone->is_null()) {
    const auto* gone_members = gone->members();
    if (gone_members == nullptr)
      return not_an_object();
    if (auto known = check_known_keys(*gone_members, kGoneMembers, "gone"); !known)
      return known;
    if (auto clock = check_clock_keys(*gone); !clock)
      return clock;
  }
  return {};
}

} // namespace

// The kind is itself the index, so it must be one of the enumerators, and kEntityNames must stay
// in the order of their numbers.
std::string_view entity_name(EntityKind kind) { return kEntityNames[static_cast<std::size_t>(kind)]; }

// The inverse of entity_name: "link" at place 3 gives Link. The match is exact, letter case
// included.
std::optional<EntityKind> entity_of_name(std::string_view name) {
  for (std::size_t place = 0; place < kEntityNames.size(); ++place)
    if (kEntityNames[place] == name)
      return static_cast<EntityKind>(place);
  return std::nullopt;
}

std::span<const std::string_view> entity_fields(EntityKind kind) {
  switch (kind) {
  case EntityKind::Collection:
    return kCollectionFields;
  case EntityKind::Tag:
    return kTagFields;
  case EntityKind::Bookmark:
    return kBookmarkFields;
  case EntityKind::Feed:
    return kFeedFields;
  case EntityKind::Link:
    break;
  }
  return {};
}

// The answer 0 does not tell an unknown replica from one stored with counter 0.
std::uint64_t vector_counter(const VersionVector& vector, const Uuid& replica) {
  const auto found = vector.find(replica);
  return found == vector.end() ? 0 : found->second;
}

void write_clock(json::Writer& writer, const Clock& clock) {
  writer.begin_object();
  writer.key("hlc");
  writer.unsigned_integer(clock.hlc);
  writer.key("replica");
  writer.uuid(clock.replica);
  writer.key("counter");
  writer.unsigned_integer(clock.counter);
  writer.end_object();
}

void write_group(json::Writer& writer, const Group& group) {
  writer.begin_object();
  writer.key("entity");
  writer.text(entity_name(group.entity));
  writer.key("uid");
  writer.uuid(group.uid);
  // An empty list is left out rather than written as [], and read_group leaves the list empty when
  // the key is absent.
  if (!group.fields.empty()) {
    writer.key("fields");
    writer.begin_array();
    for (const auto& change : group.fields) {
      writer.begin_object();
      writer.key("field");
      writer.text(change.field);
      writer.key("value");
      writer.value(change.value);
      writer.key("clock");
      write_clock(writer, change.clock);
      writer.end_object();
    }
    writer.end_array();
  }
  if (group.gone) {
    writer.key("gone");
    writer.begin_object();
    writer.key("clock");
    write_clock(writer, group.gone->clock);
    writer.key("merged_into");
    if (group.gone->merged_into)
      writer.uuid(*group.gone->merged_into);
    else
      writer.null();
    writer.end_object();
  }
  writer.end_object();
}

void write_vector(json::Writer& writer, const VersionVector& vector) {
  writer.begin_object();
  // The map walks its replicas in key order, so equal vectors give the same text.
  for (const auto& [replica, counter] : vector) {
    std::string name;
    name.reserve(36);
    replica.append_text(name);
    writer.key(name);
    writer.unsigned_integer(counter);
  }
  writer.end_object();
}

void write_group_json(const Group& group, std::string& out) {
  json::Writer writer(out);
  write_group(writer, group);
}

// The place found in kEntityNames is cast straight to the enum, which holds only while both keep
// the same order.
std::expected<EntityKind, std::string> read_entity_kind(const json::Value& value) {
  auto place = json::read_listed_name(value, kEntityNames);
  if (!place)
    return refuse(std::move(place));
  return static_cast<EntityKind>(*place);
}

std::expected<Clock, std::string> read_clock(const json::Value& value) {
  auto record = json::Record::open(value, kClockMembers, json::RecordForms::ObjectOnly);
  if (!record)
    return refuse(std::move(record));
  Clock clock;
  for (std::size_t place = 0; place < kClockMembers.size(); ++place) {
    auto member = record->required(place);
    if (!member)
      return refuse(std::move(member));
    // Place 1 is the replica, the one member that is not a number; places 0 and 2 go on to the
    // range-checked read and fill hlc and counter.
    if (place == 1) {
      auto replica = json::read_uuid(**member);
      if (!replica)
        return refuse(std::move(replica));
      clock.replica = *replica;
      continue;
    }
    auto number = read_stored_u64(**member);
    if (!number)
      return refuse(std::move(number));
    (place == 0 ? clock.hlc : clock.counter) = *number;
  }
  return clock;
}

// Takes any JSON value as it stands. Whether the name belongs to the entity is settled in
// check_group, as the entity is not known here.
std::expected<FieldChange, std::string> read_field_change(const json::Value& value) {
  auto record = json::Record::open(value, kFieldMembers, json::RecordForms::ObjectOnly);
  if (!record)
    return refuse(std::move(record));
  auto field = record->required(0);
  if (!field)
    return refuse(std::move(field));
  auto name = json::read_text(**field);
  if (!name)
    return refuse(std::move(name));
  auto held = record->required(1);
  if (!held)
    return refuse(std::move(held));
  auto clock_value = record->required(2);
  if (!clock_value)
    return refuse(std::move(clock_value));
  auto clock = read_clock(**clock_value);
  if (!clock)
    return refuse(std::move(clock));
  return FieldChange{std::move(*name), **held, *clock};
}

std::expected<Gone, std::string> read_gone(const json::Value& value) {
  auto record = json::Record::open(value, kGoneMembers, json::RecordForms::ObjectOnly);
  if (!record)
    return refuse(std::move(record));
  auto clock_value = record->required(0);
  if (!clock_value)
    return refuse(std::move(clock_value));
  auto clock = read_clock(**clock_value);
  if (!clock)
    return refuse(std::move(clock));
  // Starts as a plain deletion. A "merged_into" that does not read as a uid refuses the whole
  // record instead of falling back to a plain deletion.
  Gone gone{*clock, std::nullopt};
  if (const auto* merged = record->optional(1)) {
    auto uid = json::read_uuid(*merged);
    if (!uid)
      return refuse(std::move(uid));
    gone.merged_into = *uid;
  }
  return gone;
}

std::expected<Group, std::string> read_group(const json::Value& value) {
  auto record = json::Record::open(value, kGroupMembers, json::RecordForms::ObjectOnly);
  if (!record)
    return refuse(std::move(record));
  Group group;
  auto entity_value = record->required(0);
  if (!entity_value)
    return refuse(std::move(entity_value));
  auto entity = read_entity_kind(**entity_value);
  if (!entity)
    return refuse(std::move(entity));
  group.entity = *entity;
  auto uid_value = record->required(1);
  if (!uid_value)
    return refuse(std::move(uid_value));
  auto uid = json::read_uuid(**uid_value);
  if (!uid)
    return refuse(std::move(uid));
  group.uid = *uid;
  if (const auto* fields = record->get(2)) {
    const auto* items = fields->array();
    if (items == nullptr)
      return std::unexpected(fmt::format("expected an array of fields, found {}", fields->kind_name()));
    group.fields.reserve(items->size());
    for (const auto& item : *items) {
      auto change = read_field_change(item);
      if (!change)
        return refuse(std::move(change));
      group.fields.push_back(std::move(*change));
    }
  }
  // A group may carry fields, a deletion, both or neither; nothing here ties one to the other.
  if (const auto* gone_value = record->optional(3)) {
    auto gone = read_gone(*gone_value);
    if (!gone)
      return refuse(std::move(gone));
    group.gone = *gone;
  }
  return group;
}

// The keys are data here: each must parse as a Uuid, and one bad key or counter refuses the whole
// vector. An empty object gives an empty vector.
std::expected<VersionVector, std::string> read_vector(const json::Value& value) {
  const auto* members = value.members();
  if (members == nullptr)
    return std::unexpected(fmt::format("expected an object, found {}", value.kind_name()));
  VersionVector vector;
  for (const auto& member : *members) {
    auto replica = Uuid::parse(member.name);
    if (!replica)
      return refuse(std::move(replica));
    auto counter = read_stored_u64(member.value);
    if (!counter)
      return refuse(std::move(counter));
    // Two spellings of one replica: keep the smaller counter, so the vector never claims more
    // than the sender said under either.
    auto [at, added] = vector.emplace(*replica, *counter);
    // emplace leaves an existing entry alone and hands back its position, so counters 9 then 4 end
    // as 4, and so do 4 then 9.
    if (!added)
      at->second = std::min(at->second, *counter);
  }
  return vector;
}

// An empty array passes. The groups are only inspected, so read_group can run on the same tree
// afterwards.
std::expected<void, FrameError> check_change_groups(const json::Array& groups) {
  for (const auto& group : groups)
    if (auto checked = check_group(group); !checked)
      return checked;
  return {};
}

} // namespace tessalytack::sync
