// The records of the sync state files beside the library: the settings of "sync.json", the
// notices of "sync-notices.json" and the facts about the other devices of "sync-devices.json",
// with their JSON forms. Plain values; any thread.
#pragma once

#include "records/destination_records.hpp"
#include "records/json_form.hpp"
#include "sync/protocol/uuid.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::records {

// A device id: written as the lower-case hyphenated text, read from any standard UUID form.
template <> struct Codec<sync::Uuid> {
  static Json write(const sync::Uuid& value) { return value.text(); }
  template <class J> static ReadResult<sync::Uuid> read(const J& value, const ReadContext& context) {
    const std::string text = TRY(Codec<std::string>::read(value, context));
    return read_text(text);
  }
  static ReadResult<sync::Uuid> read_text(const std::string& text);
};

} // namespace tessalytack::records

namespace tessalytack::sync_service {

using records::Instant;
using sync::Uuid;

struct SyncSettings {
  bool enabled = false;
  std::optional<Instant> last_sync_at{};
  bool rejoining = false;
  bool operator==(const SyncSettings&) const = default;
};

constexpr auto json_form(std::type_identity<SyncSettings>) {
  using S = SyncSettings;
  using records::field;
  using records::Rule;
  return records::record<S>("SyncSettings", field("enabled", &S::enabled, Rule::defaulted),
                            field("last_sync_at", &S::last_sync_at, Rule::defaulted),
                            field("rejoining", &S::rejoining, Rule::defaulted))
      .refusing_repeated_keys();
}

struct DeviceAdded {
  std::string id{};
  Uuid device{};
  std::string name{};
  std::optional<std::string> by_name{};
  Instant at{};
  bool operator==(const DeviceAdded&) const = default;
};

constexpr auto json_form(std::type_identity<DeviceAdded>) {
  using D = DeviceAdded;
  using records::field;
  return records::record<D>("DeviceAdded", field("id", &D::id), field("device", &D::device), field("name", &D::name),
                            field("by_name", &D::by_name), field("at", &D::at))
      .refusing_repeated_keys();
}

struct StartedOver {
  std::string id{};
  Uuid by{};
  std::optional<std::string> by_name{};
  Instant at{};
  bool operator==(const StartedOver&) const = default;
};

constexpr auto json_form(std::type_identity<StartedOver>) {
  using S = StartedOver;
  using records::field;
  return records::record<S>("StartedOver", field("id", &S::id), field("by", &S::by), field("by_name", &S::by_name),
                            field("at", &S::at))
      .refusing_repeated_keys();
}

struct SyncNotice : std::variant<DeviceAdded, StartedOver> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<SyncNotice>) {
  return records::tagged<SyncNotice>("SyncNotice", "kind", "device_added", "started_over");
}

[[nodiscard]] const std::string& notice_id(const SyncNotice& notice);

// At most this many notices wait, newest first.
inline constexpr std::size_t kMostNotices = 20;

struct Notices {
  std::vector<SyncNotice> list{};
  // A set: kept in ascending order of the id bytes, each once. None until a device list was seen.
  std::optional<std::vector<Uuid>> known{};
  std::optional<std::uint32_t> started_over_epoch{};
  bool operator==(const Notices&) const = default;
};

constexpr auto json_form(std::type_identity<Notices>) {
  using N = Notices;
  using records::field;
  using records::Rule;
  return records::record<N>("Notices", field("list", &N::list, Rule::defaulted),
                            field("known", &N::known, Rule::defaulted),
                            field("started_over_epoch", &N::started_over_epoch, Rule::defaulted))
      .refusing_repeated_keys();
}

// Drops every notice with the new one's id, puts the new one first and keeps the newest 20.
void add_sync_notice(Notices& notices, SyncNotice notice);

struct PeerFacts {
  std::optional<std::string> platform{};
  std::optional<std::string> app{};
  std::optional<Instant> last_sync_at{};
  bool operator==(const PeerFacts&) const = default;
};

constexpr auto json_form(std::type_identity<PeerFacts>) {
  using P = PeerFacts;
  using records::field;
  return records::record<P>("PeerFacts", field("platform", &P::platform), field("app", &P::app),
                            field("last_sync_at", &P::last_sync_at))
      .refusing_repeated_keys();
}

// Ordered by the id bytes, which is also the order of their texts.
using DeviceFacts = std::map<Uuid, PeerFacts>;

struct Peers {
  DeviceFacts devices{};
  bool operator==(const Peers&) const = default;
};

} // namespace tessalytack::sync_service

namespace tessalytack::records {

// The devices as one object with a member per device id. An id met twice (in any of its forms)
// keeps its later entry.
template <> struct Codec<sync_service::DeviceFacts> {
  static Json write(const sync_service::DeviceFacts& value) {
    Json out = Json::object();
    for (const auto& [id, facts] : value)
      out[id.text()] = Codec<sync_service::PeerFacts>::write(facts);
    return out;
  }
  template <class J> static ReadResult<sync_service::DeviceFacts> read(const J& value, const ReadContext& context) {
    if (!value.is_object())
      return std::unexpected(invalid_type(describe(value), "a map of device ids"));
    sync_service::DeviceFacts out;
    for (const auto& [key, facts] : value.items()) {
      const sync::Uuid id = TRY(Codec<sync::Uuid>::read_text(std::string(key)));
      out[id] = TRY(Codec<sync_service::PeerFacts>::read(facts, context));
    }
    return out;
  }
};

} // namespace tessalytack::records

namespace tessalytack::sync_service {

constexpr auto json_form(std::type_identity<Peers>) {
  using records::field;
  using records::Rule;
  return records::record<Peers>("Peers", field("devices", &Peers::devices, Rule::defaulted)).refusing_repeated_keys();
}

} // namespace tessalytack::sync_service
