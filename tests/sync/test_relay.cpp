/*
 * Plays the server side of the sync protocol in memory: what a device hands to from_device is
 * acted on at once, and the answers are queued in per-device inboxes. A connection starts with
 * connect, which stores a nonce and queues it as a challenge. A hello signed over that nonce puts
 * the device in online_, and other input from a device outside that set is dropped. Controls
 * change the shared device list, hub and epoch, and the changes are broadcast to signed-in
 * devices; binary frames get a new header and are passed on.
 */
#include "test_relay.hpp"

#include "sync/crypto/handshake.hpp"

#include <algorithm>

namespace tessalytack::sync::testing {

void TestRelay::add_device(const DeviceInfo& device) {
  devices_[device.id] = device;
  // A device new to the account is announced as it appears.
  broadcast(Control{Control::Device{device}});
}

void TestRelay::set_status(const Uuid& device, DeviceStatus status) {
  auto& record = devices_[device];
  record.status = status;
  broadcast(Control{Control::Device{record}});
}

void TestRelay::connect(const Uuid& device, std::uint64_t now) {
  crypto::Key32 nonce{};
  // The nonce depends only on the device id and the clock, so a test run repeats exactly. From
  // position 16 on, i % 16 goes round the id again, and the cast keeps the low byte: id byte 0xff
  // with i 1 and now 1 gives 0x01.
  for (std::size_t i = 0; i < nonce.size(); ++i)
    nonce[i] = static_cast<std::uint8_t>(device.bytes[i % 16] + i + now);
  nonces_[device] = nonce;
  deliver_text(device, Control{Control::Challenge{nonce, now}});
}

void TestRelay::disconnect(const Uuid& device) {
  nonces_.erase(device);
  // The erase count is 0 when the hello was never accepted or the device has already gone, and
  // then nobody is told.
  if (online_.erase(device) > 0)
    broadcast(Control{Control::Presence{device, false}});
}

void TestRelay::close(const Uuid& device, std::uint16_t code, std::string reason) {
  // The notice is queued behind earlier messages, which stay readable, because disconnect leaves
  // the inbox alone.
  inboxes_[device].push_back(RelayDelivery{RelayDelivery::Close{code, std::move(reason)}});
  disconnect(device);
}

void TestRelay::from_device(const Uuid& device, std::uint64_t now, const std::string& text) {
  auto control = decode_control(text);
  if (!control)
    return;
  if (auto* hello = std::get_if<Control::Hello>(&control->body)) {
    const auto nonce = nonces_.find(device);
    const auto known = devices_.find(device);
    // The order matters: && stops at the first false, so the lambda dereferences nonce and known
    // only when both were found. The hello must also name the connection's own device and carry
    // the key on record.
    const bool checks = nonce != nonces_.end() && known != devices_.end() && hello->device == device &&
                        hello->key == known->second.key && [&] {
                          auto statement = crypto::relay_hello_statement(account_, nonce->second, device.bytes);
                          return statement && crypto::verify_statement(hello->key, *statement, hello->sig);
                        }();
    if (!checks) {
      // A missing challenge or an unknown device counts here too, not only a bad signature. The
      // close drops the nonce, so the device needs a new connect before it can try again.
      ++refused_hellos;
      close(device, 4001, "bad_hello");
      return;
    }
    // The starter becomes the hub before its welcome is built, so that welcome already names it.
    // It is not in online_ yet, so this broadcast reaches only devices that signed in earlier.
    if (starter_ == device) {
      hub_ = device;
      starter_.reset();
      broadcast(Control{Control::Account{hub_, epoch_}});
    }
    Control::Welcome welcome;
    welcome.status = known->second.status;
    welcome.started_over = started_over_;
    welcome.hub = hub_;
    welcome.epoch = epoch_;
    for (const auto& [id, info] : devices_)
      welcome.devices.push_back(info);
    // Inserting first makes the device appear in its own online list.
    online_.insert(device);
    welcome.online.assign(online_.begin(), online_.end());
    welcome.time = now;
    deliver_text(device, Control{welcome});
    broadcast(Control{Control::Presence{device, true}}, device);
    return;
  }
  // Only a device found in devices_ gets into online_, and devices_ never loses an entry, so the
  // devices_.at(device) calls below cannot throw.
  if (!online_.contains(device))
    return;
  if (auto* epoch = std::get_if<Control::Epoch>(&control->body)) {
    // With epoch_ at 4, the hub's 4 or 3 is ignored and 5 is taken.
    if (device == hub_ && epoch->epoch > epoch_) {
      epoch_ = epoch->epoch;
      broadcast(Control{Control::Account{hub_, epoch_}});
    }
  } else if (auto* set_hub = std::get_if<Control::SetHub>(&control->body)) {
    if (device == hub_) {
      hub_ = set_hub->device;
      broadcast(Control{Control::Account{hub_, epoch_}});
    }
  } else if (auto* approve = std::get_if<Control::Approve>(&control->body)) {
    const auto found = devices_.find(approve->device);
    // Only a pending device can be approved, so an approve does not bring a revoked one back.
    if (device == hub_ && found != devices_.end() && found->second.status == DeviceStatus::pending)
      set_status(approve->device, DeviceStatus::active);
  } else if (auto* rename = std::get_if<Control::Rename>(&control->body)) {
    const auto found = devices_.find(rename->device);
    if (found != devices_.end() && devices_.at(device).status == DeviceStatus::active) {
      found->second.name = rename->name;
      broadcast(Control{Control::Device{found->second}});
    }
  } else if (std::holds_alternative<Control::StartOver>(control->body)) {
    if (devices_.at(device).status == DeviceStatus::active)
      start_over(device, now);
  } else if (auto* revoke = std::get_if<Control::Revoke>(&control->body)) {
    if (device == hub_) {
      // The status goes out while the revoked device is still signed in, so it finds its own
      // revoked record in its inbox ahead of the 4003 close.
      set_status(revoke->device, DeviceStatus::revoked);
      if (online_.contains(revoke->device))
        close(revoke->device, 4003);
    }
  }
}

void TestRelay::from_device(const Uuid& device, std::uint64_t now, const Bytes& frame) {
  // 17 is the type byte plus the 16-byte target; a frame of exactly 17 bytes is routed with an
  // empty body.
  if (!online_.contains(device) || frame.size() < 17 || frame[0] != kRelayFrameType)
    return;
  crypto::DeviceId target{};
  std::copy_n(frame.begin() + 1, 16, target.begin());
  Bytes delivered;
  delivered.push_back(kRelayFrameType);
  delivered.insert(delivered.end(), device.bytes.begin(), device.bytes.end());
  // The time is written as 8 bytes, highest first, so the header is 1 + 16 + 8 = 25 bytes. With
  // now at 0x0102 the last two are 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8)
    delivered.push_back(static_cast<std::uint8_t>(now >> shift));
  delivered.insert(delivered.end(), frame.begin() + 17, frame.end());
  // The frame is recorded before the target is looked up, so one that turns out undeliverable is
  // in the tap as well.
  tap.push_back(TappedFrame{device, target, now, Bytes(frame.begin() + 17, frame.end())});
  const auto to = crypto::FrameTarget::from_bytes(target);
  if (std::holds_alternative<crypto::FrameTarget::Everyone>(to.to)) {
    for (const auto& id : online_)
      if (id != device)
        inboxes_[id].push_back(RelayDelivery{RelayDelivery::Frame{delivered}});
    return;
  }
  Uuid peer;
  peer.bytes = target;
  if (!online_.contains(peer)) {
    deliver_text(device, Control{Control::Undeliverable{peer}});
    return;
  }
  inboxes_[peer].push_back(RelayDelivery{RelayDelivery::Frame{std::move(delivered)}});
}

void TestRelay::start_over(const Uuid& starter, std::uint64_t now) {
  ++epoch_;
  started_over_ = StartedOver{starter, now, epoch_};
  starter_ = starter;
  hub_ = Uuid{};
  for (auto& [id, info] : devices_)
    if (id != starter && info.status == DeviceStatus::active)
      info.status = DeviceStatus::pending;
  // Each close erases from online_, which would invalidate an iterator over the set itself, so the
  // loop runs over a copy.
  const std::vector<Uuid> connected(online_.begin(), online_.end());
  for (const auto& id : connected)
    close(id, 4005, "started_over");
}

void TestRelay::deliver_text(const Uuid& to, const Control& control) {
  inboxes_[to].push_back(RelayDelivery{RelayDelivery::Text{encode_control(control)}});
}

void TestRelay::broadcast(const Control& control, const std::optional<Uuid>& except) {
  // An empty except is unequal to every id, so then nobody is left out.
  for (const auto& id : online_)
    if (id != except)
      deliver_text(id, control);
}

} // namespace tessalytack::sync::testing
