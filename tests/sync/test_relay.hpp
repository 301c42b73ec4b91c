// An in-process relay for tests: it signs devices in by challenge and checks the hello's
// signature, welcomes them with the account's devices, reports presence, device and account
// changes, routes frames with its own time (to and from pending devices too), answers
// `undeliverable` for a device that is away, and closes a connection with a code when asked. The
// hub's approve, revoke, hub hand-over and epoch, renames, and a start over (every other device
// pending, no hub until the starter's next welcome, every connection closed with 4005) act as the
// real relay's do. A tap keeps every frame it routes. Driven step by step on the test's clock;
// every message waits in the receiving device's inbox until the test hands it on. Test thread
// only.
#pragma once

#include "sync/protocol/body_codec.hpp"
#include "sync/protocol/control.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::sync::testing {

// One frame as the relay routed it: the sender, the target as the frame named it, the relay
// time, and the body.
struct TappedFrame {
  Uuid from;
  crypto::DeviceId to{};
  std::uint64_t time = 0;
  Bytes body;
};

struct RelayDelivery {
  struct Text {
    std::string text;
  };
  struct Frame {
    Bytes bytes;
  };
  struct Close {
    std::uint16_t code = 0;
    std::string reason;
  };
  std::variant<Text, Frame, Close> body;
};

class TestRelay {
public:
  explicit TestRelay(std::string account) : account_(std::move(account)) {}

  void add_device(const DeviceInfo& device);
  void set_status(const Uuid& device, DeviceStatus status);
  void set_hub(const Uuid& hub) { hub_ = hub; }
  void set_epoch(std::uint32_t epoch) { epoch_ = epoch; }
  std::uint32_t epoch() const { return epoch_; }
  const Uuid& hub() const { return hub_; }

  // The device's connection opens: a challenge waits for it.
  void connect(const Uuid& device, std::uint64_t now);
  // The connection goes, with a presence report to the others when it was signed in.
  void disconnect(const Uuid& device);
  // Closes the device's connection with a code.
  void close(const Uuid& device, std::uint16_t code, std::string reason = {});
  bool signed_in(const Uuid& device) const { return online_.contains(device); }

  void from_device(const Uuid& device, std::uint64_t now, const std::string& text);
  void from_device(const Uuid& device, std::uint64_t now, const Bytes& frame);

  std::deque<RelayDelivery>& inbox(const Uuid& device) { return inboxes_[device]; }
  const std::map<Uuid, DeviceInfo>& devices() const { return devices_; }
  const std::optional<StartedOver>& started_over() const { return started_over_; }
  // Hellos whose signature did not check out.
  int refused_hellos = 0;
  // Every frame routed, in order.
  std::vector<TappedFrame> tap;

private:
  void deliver_text(const Uuid& to, const Control& control);
  void broadcast(const Control& control, const std::optional<Uuid>& except = std::nullopt);

  std::string account_;
  std::map<Uuid, DeviceInfo> devices_;
  std::set<Uuid> online_;
  std::map<Uuid, crypto::Key32> nonces_;
  std::map<Uuid, std::deque<RelayDelivery>> inboxes_;
  void start_over(const Uuid& starter, std::uint64_t now);

  Uuid hub_;
  std::uint32_t epoch_ = 0;
  std::optional<StartedOver> started_over_;
  // The device that started over, until its next welcome makes it the hub.
  std::optional<Uuid> starter_;
};

} // namespace tessalytack::sync::testing
