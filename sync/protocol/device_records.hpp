// The relay's records of an account's devices (`DeviceInfo`, `StartedOver`) with the device
// status names, and the comparison of roster entry lists. Any thread.
#pragma once

#include "sync/protocol/json/value.hpp"
#include "sync/protocol/json/writer.hpp"
#include "sync/protocol/roster.hpp"
#include "sync/protocol/uuid.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::sync {

enum class DeviceStatus : std::uint8_t { pending = 0, active = 1, revoked = 2 };

inline constexpr std::array<std::string_view, 3> kDeviceStatusNames = {"pending", "active", "revoked"};

[[nodiscard]] std::string_view device_status_name(DeviceStatus status);

struct DeviceInfo {
  Uuid id;
  std::string name;
  DeviceKey key{};
  DeviceStatus status = DeviceStatus::pending;
  // The relay's units, kept and passed on unchanged.
  std::uint64_t last_seen = 0;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct StartedOver {
  Uuid by;
  std::uint64_t at = 0;
  std::uint32_t epoch = 0;
  friend bool operator==(const StartedOver&, const StartedOver&) = default;
};

// {"id","name","key","status","last_seen"} and {"by","at","epoch"}.
void write_device_info(json::Writer& writer, const DeviceInfo& device);
void write_started_over(json::Writer& writer, const StartedOver& started_over);
void write_device_status(json::Writer& writer, DeviceStatus status);

// From an object (unknown members skipped) or an array of the members in order.
[[nodiscard]] std::expected<DeviceInfo, std::string> read_device_info(const json::Value& value);
[[nodiscard]] std::expected<StartedOver, std::string> read_started_over(const json::Value& value);
// Exactly one of the three names, as a string or the one-member object form.
[[nodiscard]] std::expected<DeviceStatus, std::string> read_device_status(const json::Value& value);

// The same length and, place by place, the same id and key: order counts.
[[nodiscard]] bool roster_entries_equal(std::span<const RosterEntry> a, std::span<const RosterEntry> b);

} // namespace tessalytack::sync
