// The relay stand-in's start over, seen by bare devices: who is pending, revoked and hub after
// it, what the welcomes say, that the registry keeps it across a restart, and that a stale
// token starts nothing.
#include "bare_relay_client.hpp"

#include "support/temp_env.hpp"
#include "tools/stand_ins/relay_stand_in.hpp"
#include "tools/stand_ins/stand_in_token.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessalytack::sync::net::testing {
namespace {

const std::string kAccount = "account-1";

Uuid device(int n) { return *Uuid::parse(fmt::format("d0000000-0000-4000-8000-{:012d}", n)); }

crypto::SigningKey key(int n) {
  crypto::Key32 seed{};
  seed.fill(static_cast<std::uint8_t>(n));
  return crypto::SigningKey::from_seed(seed);
}

std::string token(const std::string& account = kAccount, std::chrono::seconds from_now = std::chrono::hours(1),
                  std::string_view secret = stand_ins::kStandInSecret) {
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() + from_now).time_since_epoch());
  return stand_ins::sign_token(
      {.sub = account, .email = "someone@example.com", .exp = expires.count(), .session = "s1"}, secret);
}

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

DeviceStatus status_in(const Control::Welcome& welcome, int n) {
  for (const auto& info : welcome.devices)
    if (info.id == device(n))
      return info.status;
  ADD_FAILURE() << "device " << n << " is not listed";
  return DeviceStatus::revoked;
}

// The next control of `client` of type T, skipping the others.
template <class T> std::optional<T> next_of(BareRelayClient& client) {
  while (auto control = client.next_control())
    if (auto* found = std::get_if<T>(&control->body))
      return *found;
  return std::nullopt;
}

class RelayStartOver : public ::testing::Test {
protected:
  void SetUp() override {
    options_.registry_file = dir_.path() / "registry.json";
    relay_.emplace(options_);
  }

  std::unique_ptr<BareRelayClient> connect() {
    return std::make_unique<BareRelayClient>(port_of(relay_->url()), token());
  }
  std::pair<std::unique_ptr<BareRelayClient>, Control::Welcome> sign_in(int n) {
    auto client = connect();
    auto welcome = client->sign_in(kAccount, device(n), key(n));
    EXPECT_TRUE(welcome) << "device " << n << " was not welcomed";
    return {std::move(client), welcome.value_or(Control::Welcome{})};
  }
  static void send(BareRelayClient& client, const Control& control) { client.send_text(encode_control(control)); }
  static void expect_closed(BareRelayClient& client, std::uint16_t code, std::string_view reason) {
    EXPECT_FALSE(next_of<Control::Error>(client)) << "no error before the close";
    const auto* closed = std::get_if<BareMessage::Closed>(&client.last_end().body);
    ASSERT_TRUE(closed) << "the link was not closed";
    EXPECT_EQ(closed->code, code);
    EXPECT_EQ(closed->reason, reason);
  }

  // A hub (1), an approved member (2) and a removed device (3), with 1 and 2 still signed in.
  std::pair<std::unique_ptr<BareRelayClient>, std::unique_ptr<BareRelayClient>> three_devices() {
    auto [hub, first] = sign_in(1);
    EXPECT_EQ(first.hub, device(1));
    auto [member, pending] = sign_in(2);
    EXPECT_EQ(pending.status, DeviceStatus::pending);
    send(*hub, Control{Control::Approve{device(2)}});
    auto [removed, also_pending] = sign_in(3);
    send(*hub, Control{Control::Revoke{device(3)}});
    expect_closed(*removed, 4003, "revoked");
    // Once the hub hears of the removal, its approve went through too.
    while (auto changed = next_of<Control::Device>(*hub))
      if (changed->device.id == device(3) && changed->device.status == DeviceStatus::revoked)
        break;
    return {std::move(hub), std::move(member)};
  }

  tessalytack::testing::TempDir dir_;
  stand_ins::RelayOptions options_;
  std::optional<stand_ins::RelayStandIn> relay_;
};

TEST_F(RelayStartOver, ClosesEveryLinkAndLetsTheStarterBecomeHubOnItsNextWelcome) {
  auto [hub, member] = three_devices();
  send(*member, Control{Control::StartOver{token()}});
  expect_closed(*member, 4005, "started_over");
  expect_closed(*hub, 4005, "started_over");

  // A restart in between: the registry keeps the start over.
  relay_.reset();
  relay_.emplace(options_);

  // The old hub, back before the starter: pending, no hub named, and the record.
  auto [old_hub, before] = sign_in(1);
  EXPECT_EQ(before.status, DeviceStatus::pending);
  EXPECT_EQ(before.hub, Uuid{});
  EXPECT_EQ(before.epoch, 1U);
  ASSERT_TRUE(before.started_over);
  EXPECT_EQ(before.started_over->by, device(2));
  EXPECT_EQ(before.started_over->epoch, 1U);
  EXPECT_EQ(status_in(before, 3), DeviceStatus::revoked);

  // The starter's welcome makes it hub, and the others hear so.
  auto [starter, after] = sign_in(2);
  EXPECT_EQ(after.status, DeviceStatus::active);
  EXPECT_EQ(after.hub, device(2));
  EXPECT_EQ(after.started_over, before.started_over);
  const auto account = next_of<Control::Account>(*old_hub);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->hub, device(2));
  EXPECT_EQ(account->epoch, 1U);

  // A removed device stays removed.
  auto removed = connect();
  EXPECT_FALSE(removed->sign_in(kAccount, device(3), key(3)));
  const auto* closed = std::get_if<BareMessage::Closed>(&removed->last_end().body);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 4003);
}

TEST_F(RelayStartOver, AStaleTokenStartsNothing) {
  auto [hub, member] = three_devices();
  const struct {
    const char* what;
    std::string token;
  } stale[] = {
      {"another account's", token("account-2")},
      {"an expired", token(kAccount, -std::chrono::hours(1))},
      {"one signed with another secret", token(kAccount, std::chrono::hours(1), "another secret")},
  };
  for (const auto& [what, given] : stale) {
    send(*member, Control{Control::StartOver{given}});
    const auto error = next_of<Control::Error>(*member);
    ASSERT_TRUE(error) << what;
    EXPECT_EQ(error->code, "stale_sign_in") << what;
  }
  // Nothing changed: the hub is as it was and no one was closed.
  auto [other, welcome] = sign_in(4);
  EXPECT_EQ(welcome.hub, device(1));
  EXPECT_EQ(welcome.epoch, 0U);
  EXPECT_FALSE(welcome.started_over);
  EXPECT_EQ(status_in(welcome, 2), DeviceStatus::active);
}

} // namespace
} // namespace tessalytack::sync::net::testing
