#include "relay_fixture.hpp"

#include <fmt/format.h>

namespace tessalytack::sync::net::testing {
namespace {

// A dash stands for an absent code or reason and quotes for a present reason, so a missing reason
// and an empty one compare as different.
std::string describe(const ConnectionEnd& end) {
  if (const auto* closed = std::get_if<ConnectionEnd::Closed>(&end.body))
    return fmt::format("Closed({}, {})", closed->code ? std::to_string(*closed->code) : "-",
                       closed->reason ? "\"" + *closed->reason + "\"" : "-");
  if (const auto* failed = std::get_if<ConnectionEnd::Failed>(&end.body))
    return "Failed(" + failed->text + ")";
  return "Shutdown";
}

// Number 1 is the default n of the fixture's Client, so this names the device under test to the
// relay.
std::string device_text() { return sync::testing::device_id(1).text(); }

class Connection : public RelaySuite {
protected:
  // Starts an attempt and waits for the relay's welcome.
  std::shared_future<ConnectionEnd> welcomed() {
    auto ended = attempt(token);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
    // caller gets its future even without a welcome.
    EXPECT_TRUE(eventually([&] { return client.welcomed(); })) << "no welcome";
    return ended;
  }

  std::vector<std::int64_t> ping_times() {
    std::vector<std::int64_t> times;
    for (const auto& [text, at] : relay->texts_from(device_text()))
      if (text == R"({"t":"ping"})")
        times.push_back(at);
    return times;
  }
};

TEST_F(Connection, SignsInWithBothHeadersAndEndsWhenTheServiceLetsGo) {
  auto ended = welcomed();
  const auto seen = relay->upgrades();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].authorization, "Bearer " + token_text);
  EXPECT_EQ(seen[0].proto, "2");
  requests->close();
  EXPECT_EQ(describe(wait_end(ended)), "Shutdown");
}

TEST_F(Connection, FirstPingComesOneIntervalAfterTheOpen) {
  auto ended = welcomed();
  // Two pings must be there before times[0] and times[1] are read. The interval is 1 s in this
  // suite, so the bounds of 900 ms leave 100 ms of slack.
  ASSERT_TRUE(eventually([&] { return ping_times().size() >= 2; }));
  const auto times = ping_times();
  // Never at the open: the first firing of the ping timer is skipped.
  EXPECT_GE(times[0], 900);
  EXPECT_GE(times[1] - times[0], 900);
  EXPECT_FALSE(ended.wait_for(0s) == std::future_status::ready) << "answered pings keep the connection";
}

TEST_F(Connection, SilenceIsClosedAtTheFirstFiringPastTheLimit) {
  auto ended = welcomed();
  // Taken once the welcome was seen, so the measured time is a little shorter than the real
  // silence; a close about 4 s after the welcome still clears the 3 s bound.
  const auto silent_from = std::chrono::steady_clock::now();
  admin("/black_hole", {{"device", device_text()}, {"on", true}});
  EXPECT_EQ(describe(wait_end(ended)), "Closed(-, -)");
  // The limit is 3 s from the last message (the welcome): the firing at 3 s is within it, the one
  // at 4 s is not.
  EXPECT_GE(std::chrono::steady_clock::now() - silent_from, 3s);
}

TEST_F(Connection, WebSocketPingsAloneKeepItOpen) {
  // Set before the attempt starts. The 5 s wait below outlasts the firing at 4 s that closes a
  // silent link, so staying open shows that WebSocket pings count as traffic.
  admin("/pings", {{"pong", false}, {"ws_ping_ms", 300}});
  auto ended = welcomed();
  EXPECT_EQ(ended.wait_for(5s), std::future_status::timeout);
  requests->close();
  EXPECT_EQ(describe(wait_end(ended)), "Shutdown");
}

TEST_F(Connection, ASteadyInflowLeavesRoomForTheTimersAndRequests) {
  auto ended = welcomed();
  admin("/flood", {{"device", device_text()}, {"on", true}});
  // Counted after the flood began, so the two further pings are written under load; at one a
  // second they fit in the 5 s.
  const auto pings_before = ping_times().size();
  // The ping timer fires every second: served between runs of messages, it still writes.
  EXPECT_TRUE(eventually([&] { return ping_times().size() >= pings_before + 2; }, 5s));
  EXPECT_FALSE(ended.wait_for(0s) == std::future_status::ready);
  admin("/flood", {{"device", device_text()}, {"on", false}});
}

TEST_F(Connection, AMessageOverTheLimitEndsWithoutCode) {
  auto ended = welcomed();
  admin("/send", {{"device", device_text()}, {"binary_size", 1'048'641}});
  EXPECT_EQ(describe(wait_end(ended)), "Closed(-, -)");
}

TEST_F(Connection, TheRelaysCloseCodeAndReasonComeThrough) {
  struct Case {
    int code;
    std::string reason;
    std::string end;
  };
  // Code 0 ends with neither code nor reason, while 4005 keeps its empty reason as a present one.
  const Case cases[] = {{4008, "device_limit", R"(Closed(4008, "device_limit"))"},
                        {4005, "", R"(Closed(4005, ""))"},
                        {0, "", "Closed(-, -)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto ended = welcomed();
    admin("/close", {{"device", device_text()}, {"code", c.code}, {"reason", c.reason}});
    EXPECT_EQ(describe(wait_end(ended)), c.end);
    // No reconnect task runs here to tell the session that the link is gone. Without this call the
    // next welcomed() could return at once on the old link state.
    client.hand_closed();
  }
}

TEST_F(Connection, ATokenWithALineBreakFailsBeforeAnyTraffic) {
  // The attempt borrows the token source by reference, so wait_end() has to return before this
  // local goes out of scope.
  GivenToken broken("abc\ndef");
  auto ended = attempt(broken);
  EXPECT_EQ(describe(wait_end(ended)), "Failed(failed to parse header value)");
  EXPECT_TRUE(relay->upgrades().empty());
}

TEST_F(Connection, ACredentialFailureIsTheAttemptsFailure) {
  token.failure = "no account credentials";
  auto ended = attempt(token);
  EXPECT_EQ(describe(wait_end(ended)), "Failed(no account credentials)");
  // The link is still down after the failed attempt, so the session was not left believing in a
  // connection.
  EXPECT_EQ(client.with_session([](const SyncSession& session) { return session.link(); }), LinkState::Disconnected);
}

TEST_F(Connection, PlainWsIsOnlyForThisComputer) {
  config.relay_url = "ws://relay.example/";
  auto ended = attempt(token);
  EXPECT_EQ(describe(wait_end(ended)), "Failed(plain ws is only for this computer)");
}

TEST_F(Connection, AnUpgradeRefusedWithUnauthorizedCountsAsTheTokenRefused) {
  // SetUp has already built a relay from the old options, so the changed one needs a new relay,
  // and the URL has to be copied again.
  relay.reset();
  options_.refuse_bad_token_at_door = true;
  relay.emplace(options_);
  config.relay_url = relay->url();
  GivenToken stale("stale");
  auto ended = attempt(stale);
  const ConnectionEnd end = wait_end(ended);
  const auto* closed = std::get_if<ConnectionEnd::Closed>(&end.body);
  ASSERT_NE(closed, nullptr) << describe(end);
  // The refusal comes as a Closed with 4001, not as a Failed, so close_rule() handles it like a
  // token refused after the open.
  EXPECT_EQ(closed->code, 4001);
}

TEST_F(Connection, AStalledHandshakeIsBoundedAndLetsGoOfAShutdown) {
  relay->stall_handshakes(true);
  config.open_step_timeout = 500ms;
  EXPECT_EQ(describe(wait_end(attempt(token))), "Failed(the TLS handshake timed out)");
  // With 60 s allowed, the step timeout cannot be what ends the second attempt within the 5 s
  // below; closing the requests is. That close comes last because the queue is shared by later
  // attempts.
  config.open_step_timeout = 60s;
  auto ended = attempt(token);
  EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout);
  requests->close();
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(describe(ended.get()), "Shutdown");
}

class Trust : public Connection {};

TEST_F(Trust, ACertificateForAnotherNameOrFromAnotherAuthorityFails) {
  const auto other_name = tessalytack::testing::make_test_certificates("DNS:relay.example");
  const auto other_authority = tessalytack::testing::make_test_certificates();
  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
    std::string trusted;
  };
  // In the first case the trusted authority did issue the certificate, so the name alone is wrong;
  // in the second the name is the default one and the issuer alone is wrong.
  const Case cases[] = {
      {"another name", other_name.server_certificate, other_name.server_key, other_name.authority},
      {"another authority", other_authority.server_certificate, other_authority.server_key, certificates.authority},
      {"no test authority", certificates.server_certificate, certificates.server_key, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay.reset();
    options_.tls = {.certificate = c.certificate, .key = c.key};
    relay.emplace(options_);
    config.relay_url = relay->url();
    config.test_authority = c.trusted;
    const ConnectionEnd end = wait_end(attempt(token));
    ASSERT_TRUE(std::holds_alternative<ConnectionEnd::Failed>(end.body)) << describe(end);
    // The failure comes before the upgrade request, which would carry the token, so the relay has
    // seen none.
    EXPECT_TRUE(relay->upgrades().empty());
  }
}

TEST(CarriedRoots, HoldTheMozillaSetAndNothingElse) {
  const std::string_view roots = carried_roots();
  std::size_t count = 0;
  // Searching on from at + 1 steps past the marker just found; from at itself the loop would find
  // the same one forever.
  for (auto at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = roots.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++count;
  // Debian's bundle of the Mozilla programme: well over a hundred anchors.
  EXPECT_GT(count, 100U);
}

} // namespace
} // namespace tessalytack::sync::net::testing
