// The fourteen control messages between a device and the relay, sent as plain JSON text frames:
// sign-in, the account's devices, presence, hub and key epoch, the device's account changes and
// the relay's failure notices. Unknown keys are skipped. Pure functions; any thread.
#pragma once

#include "sync/crypto/primitives.hpp"
#include "sync/protocol/device_records.hpp"
#include "sync/protocol/frame_error.hpp"
#include "sync/protocol/uuid.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::sync {

// The longest control text that is decoded.
inline constexpr std::size_t MAX_CONTROL_LEN = 65'536;

struct Control {
  struct Challenge {
    crypto::Key32 nonce{};
    std::uint64_t time = 0;
    friend bool operator==(const Challenge&, const Challenge&) = default;
  };
  struct Hello {
    Uuid device;
    DeviceKey key{};
    std::string name;
    std::string app;
    crypto::Signature sig{};
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Welcome {
    DeviceStatus status = DeviceStatus::pending;
    Uuid hub;
    std::uint32_t epoch = 0;
    std::vector<DeviceInfo> devices;
    std::vector<Uuid> online;
    std::uint64_t time = 0;
    std::optional<StartedOver> started_over;
    friend bool operator==(const Welcome&, const Welcome&) = default;
  };
  struct Presence {
    Uuid device;
    bool online = false;
    friend bool operator==(const Presence&, const Presence&) = default;
  };
  struct Device {
    DeviceInfo device;
    friend bool operator==(const Device&, const Device&) = default;
  };
  struct Account {
    Uuid hub;
    std::uint32_t epoch = 0;
    friend bool operator==(const Account&, const Account&) = default;
  };
  struct Approve {
    Uuid device;
    friend bool operator==(const Approve&, const Approve&) = default;
  };
  struct Revoke {
    Uuid device;
    friend bool operator==(const Revoke&, const Revoke&) = default;
  };
  struct SetHub {
    Uuid device;
    friend bool operator==(const SetHub&, const SetHub&) = default;
  };
  struct Rename {
    Uuid device;
    std::string name;
    friend bool operator==(const Rename&, const Rename&) = default;
  };
  struct Epoch {
    std::uint32_t epoch = 0;
    friend bool operator==(const Epoch&, const Epoch&) = default;
  };
  struct StartOver {
    std::string token;
    friend bool operator==(const StartOver&, const StartOver&) = default;
  };
  struct Error {
    std::string code;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Undeliverable {
    // The nil id names no device in particular.
    Uuid to;
    friend bool operator==(const Undeliverable&, const Undeliverable&) = default;
  };

  std::variant<Challenge, Hello, Welcome, Presence, Device, Account, Approve, Revoke, SetHub, Rename, Epoch, StartOver,
               Error, Undeliverable>
      body;
  friend bool operator==(const Control&, const Control&) = default;
};

// One compact JSON object, "t" first; `started_over` left out when absent. Cannot fail.
[[nodiscard]] std::string encode_control(const Control& control);

// `TooLarge` over 65,536 bytes, `Malformed` for what does not parse or read ("no t" for anything
// but an object with a string "t"), `UnknownMessage` for another tag.
[[nodiscard]] std::expected<Control, FrameError> decode_control(std::string_view payload);

} // namespace tessalytack::sync
