/*
 * Writes a roster as JSON and reads it back, either from a parsed value or from text, which
 * parse_roster first turns into a tree. Reading goes member by member and stops at the first
 * failure, whose text is handed up unchanged, so no partial roster is returned. The entry
 * functions handle one element of the device list and can also be called by themselves.
 */
#include "sync/protocol/roster.hpp"

#include "sync/protocol/base64.hpp"
#include "sync/protocol/json/parse.hpp"
#include "sync/protocol/json/record.hpp"

#include <fmt/format.h>

namespace tessalytack::sync {

namespace {

// The order gives the numbers passed to required, and also the positions when an entry comes as an
// array: id first, then key.
constexpr std::array<std::string_view, 2> kEntryMembers = {"id", "key"};
constexpr std::array<std::string_view, 2> kRosterMembers = {"hub", "devices"};

// Carries an error text from one result type to another. The result must hold an error, since
// error() on a success is undefined.
template <typename T> std::unexpected<std::string> refuse(std::expected<T, std::string>&& result) {
  return std::unexpected(std::move(result).error());
}

} // namespace

// 32 bytes are ten groups of three with two left over: 40 characters, then three more and one "=".
std::string key_text(const DeviceKey& key) { return base64_text(key); }

std::expected<DeviceKey, std::string> parse_key_text(std::string_view text) { return decode_base64_array<32>(text); }

void write_roster_entry(json::Writer& writer, const RosterEntry& entry) {
  writer.begin_object();
  writer.key("id");
  writer.uuid(entry.id);
  writer.key("key");
  writer.bytes(entry.key);
  writer.end_object();
}

void write_roster(json::Writer& writer, const Roster& roster) {
  writer.begin_object();
  writer.key("hub");
  writer.uuid(roster.hub);
  writer.key("devices");
  writer.begin_array();
  for (const auto& entry : roster.devices)
    write_roster_entry(writer, entry);
  writer.end_array();
  writer.end_object();
}

std::string roster_json(const Roster& roster) {
  std::string out;
  json::Writer writer(out);
  write_roster(writer, roster);
  return out;
}

std::expected<RosterEntry, std::string> read_roster_entry(const json::Value& value) {
  auto record = json::Record::open(value, kEntryMembers);
  if (!record)
    return refuse(std::move(record));
  auto id_value = record->required(0);
  if (!id_value)
    return refuse(std::move(id_value));
  auto id = json::read_uuid(**id_value);
  if (!id)
    return refuse(std::move(id));
  auto key_value = record->required(1);
  if (!key_value)
    return refuse(std::move(key_value));
  auto key = json::read_byte_array<32>(**key_value);
  if (!key)
    return refuse(std::move(key));
  return RosterEntry{*id, *key};
}

std::expected<Roster, std::string> read_roster(const json::Value& value) {
  auto record = json::Record::open(value, kRosterMembers);
  if (!record)
    return refuse(std::move(record));
  auto hub_value = record->required(0);
  if (!hub_value)
    return refuse(std::move(hub_value));
  auto hub = json::read_uuid(**hub_value);
  if (!hub)
    return refuse(std::move(hub));
  auto devices_value = record->required(1);
  if (!devices_value)
    return refuse(std::move(devices_value));
  const auto* items = (*devices_value)->array();
  if (items == nullptr)
    return std::unexpected(fmt::format("expected an array of devices, found {}", (*devices_value)->kind_name()));
  // An empty list is accepted and leaves devices empty; otherwise they keep the order of the list.
  Roster roster{*hub, {}};
  roster.devices.reserve(items->size());
  for (const auto& item : *items) {
    auto entry = read_roster_entry(item);
    if (!entry)
      return refuse(std::move(entry));
    roster.devices.push_back(*entry);
  }
  return roster;
}

std::expected<Roster, std::string> parse_roster(std::string_view text) {
  auto tree = json::parse(text, json::ParseOptions{json::RepeatedNames::Refuse});
  if (!tree)
    return refuse(std::move(tree));
  return read_roster(*tree);
}

} // namespace tessalytack::sync
