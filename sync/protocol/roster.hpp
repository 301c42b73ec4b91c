// The library's roster of devices and its entries on the wire and in the stored sync state:
// device ids as UUID text, device keys as 44-character padded base64. Any thread.
#pragma once

#include "sync/protocol/json/value.hpp"
#include "sync/protocol/json/writer.hpp"
#include "sync/protocol/uuid.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::sync {

using DeviceKey = std::array<std::uint8_t, 32>;

struct RosterEntry {
  Uuid id;
  // The device's Ed25519 public key.
  DeviceKey key{};
  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

struct Roster {
  Uuid hub;
  // At most one entry per id, sorted by id.
  std::vector<RosterEntry> devices;
  friend bool operator==(const Roster&, const Roster&) = default;
};

// 44 characters ending in "=".
[[nodiscard]] std::string key_text(const DeviceKey& key);
// Canonical base64 of exactly 32 bytes, else "<n> bytes, expected 32".
[[nodiscard]] std::expected<DeviceKey, std::string> parse_key_text(std::string_view text);

// {"id":…,"key":…}
void write_roster_entry(json::Writer& writer, const RosterEntry& entry);
// {"hub":…,"devices":[…]} with the devices in list order.
void write_roster(json::Writer& writer, const Roster& roster);
[[nodiscard]] std::string roster_json(const Roster& roster);

// A roster entry of a parsed tree, from an object or an array of its two members.
[[nodiscard]] std::expected<RosterEntry, std::string> read_roster_entry(const json::Value& value);
[[nodiscard]] std::expected<Roster, std::string> read_roster(const json::Value& value);
// The stored roster, read straight from its text: a member named twice is refused; white space
// may follow the value.
[[nodiscard]] std::expected<Roster, std::string> parse_roster(std::string_view text);

} // namespace tessalytack::sync
