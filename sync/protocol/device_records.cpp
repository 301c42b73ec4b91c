/*
 * Converts DeviceInfo and StartedOver to JSON objects and back, and compares roster lists. The
 * writers emit members by name in the order of the member tables; the readers open a json::Record
 * over the same tables and fetch each member by its place. A table, its writer and its reader
 * therefore have to change together.
 */
#include "sync/protocol/device_records.hpp"

#include "base/try.hpp"
#include "sync/protocol/json/record.hpp"

#include <algorithm>

namespace tessalytack::sync {
namespace {

// The position of a name is the number given to record.required, so "status" is place 3. The array
// form is matched by the same places: reordering the names changes which element is read as which
// member.
constexpr std::string_view kDeviceInfoMembers[] = {"id", "name", "key", "status", "last_seen"};
constexpr std::string_view kStartedOverMembers[] = {"by", "at", "epoch"};

} // namespace

std::string_view device_status_name(DeviceStatus status) {
  // The enum value is the index and is not range checked, so status has to be one of the three
  // enumerators.
  return kDeviceStatusNames[static_cast<std::size_t>(status)];
}

void write_device_status(json::Writer& writer, DeviceStatus status) { writer.text(device_status_name(status)); }

void write_device_info(json::Writer& writer, const DeviceInfo& device) {
  writer.begin_object();
  writer.key("id");
  writer.uuid(device.id);
  writer.key("name");
  writer.text(device.name);
  writer.key("key");
  writer.bytes(device.key);
  writer.key("status");
  write_device_status(writer, device.status);
  writer.key("last_seen");
  writer.unsigned_integer(device.last_seen);
  writer.end_object();
}

void write_started_over(json::Writer& writer, const StartedOver& started_over) {
  writer.begin_object();
  writer.key("by");
  writer.uuid(started_over.by);
  writer.key("at");
  writer.unsigned_integer(started_over.at);
  writer.key("epoch");
  writer.unsigned_integer(started_over.epoch);
  writer.end_object();
}

std::expected<DeviceStatus, std::string> read_device_status(const json::Value& value) {
  // The place in the name list becomes the enum value: "active" at place 1 gives
  // DeviceStatus::active. List and enum have to keep the same order.
  return static_cast<DeviceStatus>(TRY(json::read_listed_name(value, kDeviceStatusNames)));
}

std::expected<DeviceInfo, std::string> read_device_info(const json::Value& value) {
  json::Record record = TRY(json::Record::open(value, kDeviceInfoMembers));
  DeviceInfo device;
  // The inner TRY yields a pointer to the member, the outer one the converted value. A member
  // given as null passes required and is refused here, as it is not a string.
  device.id = TRY(json::read_uuid(*TRY(record.required(0))));
  device.name = TRY(json::read_text(*TRY(record.required(1))));
  device.key = TRY(json::read_byte_array<32>(*TRY(record.required(2))));
  device.status = TRY(read_device_status(*TRY(record.required(3))));
  device.last_seen = TRY(json::read_u64(*TRY(record.required(4))));
  return device;
}

std::expected<StartedOver, std::string> read_started_over(const json::Value& value) {
  json::Record record = TRY(json::Record::open(value, kStartedOverMembers));
  StartedOver started_over;
  started_over.by = TRY(json::read_uuid(*TRY(record.required(0))));
  started_over.at = TRY(json::read_u64(*TRY(record.required(1))));
  // An epoch of 4294967296 is refused by read_u32, not cut down to 0.
  started_over.epoch = TRY(json::read_u32(*TRY(record.required(2))));
  return started_over;
}

bool roster_entries_equal(std::span<const RosterEntry> a, std::span<const RosterEntry> b) {
  return std::ranges::equal(a, b,
                            [](const RosterEntry& x, const RosterEntry& y) { return x.id == y.id && x.key == y.key; });
}

} // namespace tessalytack::sync
