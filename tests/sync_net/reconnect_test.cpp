/*
 * Drives the reconnect task without a network: a script supplies the end of each attempt, a fake
 * clock measures the waits, and the test reads the task's events to learn what it decided. A retry
 * shows as ConnectionClosed and then RetryScheduled, after which pass() lets the wait run out and
 * the next attempt begins; a stop shows as ConnectionStopped. The scripted connect() runs on the
 * runtime's threads, so what it shares with the test thread is kept under mutex_. Separate table
 * tests call close_rule(), backoff_jitter() and wakes_client() directly.
 */
#include "relay_fixture.hpp"

#include "support/fake_clock.hpp"

#include <boost/asio/this_coro.hpp>

#include <deque>

namespace tessalytack::sync::net::testing {
namespace {

using Closed = ConnectionEnd::Closed;

// One scripted attempt: its end, and whether the relay welcomed it first.
struct Scripted {
  ConnectionEnd end;
  bool welcome = false;
};

// The reason is present even when left out, as an empty string. CloseRule builds its Closed values
// itself to cover an absent code or reason.
Scripted closed_with(std::uint16_t code, std::string reason = {}, bool welcome = false) {
  return Scripted{ConnectionEnd{Closed{code, std::move(reason)}}, welcome};
}
Scripted failed_with(std::string text) { return Scripted{ConnectionEnd{ConnectionEnd::Failed{std::move(text)}}}; }

double seconds(Duration delay) { return std::chrono::duration<double>(delay).count(); }

// The reconnect task on a fake clock, with scripted connections in place of the relay: each
// attempt takes the next script entry; with none left it stays connected until the service lets
// go.
class ScriptedReconnect : public ::testing::Test {
protected:
  // The script is filled before the task starts, so the first attempt already finds its entry.
  // Tests that change config do so before calling this.
  void start(std::vector<Scripted> entries) {
    add(std::move(entries));
    config.relay_url = "wss://relay.invalid/";
    ClientParts parts{.config = config,
                      .session = client.shared,
                      .serial = serial,
                      .credentials = token,
                      .requests = requests,
                      .events = events,
                      .clock = clock,
                      .connect = [this](ConnectionContext& context) { return connect(context); }};
    start_connection_task(runtime.io_executor(), std::move(parts));
    started_ = true;
  }
  // The task calls back into this fixture, so it must have stopped before the members go. Closing
  // the requests ends both a scripted connection and a wait between attempts.
  void TearDown() override {
    requests->close();
    if (started_) {
      // A test that has already read the stop event sets stopped_; waiting for a second one would
      // take 10 s and fail.
      EXPECT_TRUE(stopped_ || next_stop());
    }
    runtime.stop();
  }

  // Stands in for session_connection(). The inner block releases the mutex before the coroutine
  // suspends: held across co_await, it would block the test thread and might be unlocked on
  // another thread.
  boost::asio::awaitable<ConnectionEnd> connect(ConnectionContext& context) {
    {
      const std::lock_guard lock(mutex_);
      // Recorded for each attempt, scripted or not, so renewals_seen().size() is also the number
      // of attempts begun.
      renewals.push_back(context.renew);
      if (!script.empty()) {
        Scripted next = std::move(script.front());
        script.pop_front();
        if (next.welcome)
          note_welcome(context);
        co_return next.end;
      }
      ++waiting_;
    }
    // A wake does not mean that the queue was closed, since nudges and other requests may ring
    // too, so the state is checked again each time.
    while (!context.requests.closed())
      co_await context.bell.wait(std::nullopt);
    co_return ConnectionEnd{ConnectionEnd::Shutdown{}};
  }

  // The next event of the task itself, skipping the session's; none after 10 s.
  std::optional<ClientEvent> next_own() {
    for (;;) {
      auto event = events->next(10'000ms);
      if (!event)
        return std::nullopt;
      // Both kinds go into seen in the order they came, so a test can look back at the session
      // events skipped here.
      if (!std::holds_alternative<SessionEvent>(event->body)) {
        seen.push_back(*event);
        return event;
      }
      seen.push_back(*event);
    }
  }
  // Expects a close followed directly by a retry. If something else comes, such as a stop, the
  // result is empty and the event has been taken from the queue all the same.
  std::optional<Duration> next_retry() {
    auto closed = next_own();
    if (!closed || !std::holds_alternative<ConnectionClosed>(closed->body))
      return std::nullopt;
    auto retry = next_own();
    if (!retry || !std::holds_alternative<RetryScheduled>(retry->body))
      return std::nullopt;
    return std::get<RetryScheduled>(retry->body).delay;
  }
  // Lets the wait run out on the fake clock.
  void pass(Duration delay) {
    // The clock moves first: a task woken by the nudge must already see the new time, or it could
    // go back to waiting with nothing left to wake it.
    clock.advance(delay);
    requests->nudge();
  }
  // Passes over the task's other events on the way, so it cannot show that nothing came before the
  // stop. Empty when no event arrives for 10 s.
  std::optional<StopReason> next_stop() {
    while (auto event = next_own()) {
      if (const auto* stop = std::get_if<ConnectionStopped>(&event->body)) {
        stopped_ = true;
        return stop->reason;
      }
    }
    return std::nullopt;
  }
  void add(std::vector<Scripted> entries) {
    const std::lock_guard lock(mutex_);
    script.insert(script.end(), entries.begin(), entries.end());
  }
  // Counts attempts that found the script empty. It does not go down again when they end.
  int connected_and_waiting() {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }
  std::vector<bool> renewals_seen() {
    const std::lock_guard lock(mutex_);
    return renewals;
  }

  tessalytack::testing::TempDir dir;
  tessalytack::testing::FakeClock clock{UtcClockTime{std::chrono::milliseconds(1'800'000'000'000)}};
  // The runtime is built on the real clock; the fake one goes to the reconnect task alone.
  SystemClock system_clock;
  io::Runtime runtime{system_clock};
  io::Serial serial = runtime.make_serial();
  NetConfig config;
  Client client{dir.path()};
  GivenToken token{account_token()};
  std::shared_ptr<RequestQueue> requests = std::make_shared<RequestQueue>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  std::vector<ClientEvent> seen;

  std::mutex mutex_;
  std::deque<Scripted> script; // guarded by mutex_
  std::vector<bool> renewals;  // guarded by mutex_
  int waiting_ = 0;            // guarded by mutex_
  // This flag and stopped_ belong to the test thread and need no lock.
  bool started_ = false;
  bool stopped_ = false;
};

TEST_F(ScriptedReconnect, ASecondRefusedTokenWithoutAWelcomeStops) {
  start({closed_with(4001), closed_with(4001)});
  auto delay = next_retry();
  ASSERT_TRUE(delay);
  // The first wait is 1 s in full, and the jitter leaves between half and the whole of it.
  EXPECT_GE(seconds(*delay), 0.5);
  EXPECT_LE(seconds(*delay), 1.0);
  pass(*delay);
  EXPECT_EQ(next_stop(), StopReason::Auth);
  // The first attempt uses the token at hand, the refusal makes the second ask for a new one, and
  // a refusal of that one is final.
  EXPECT_EQ(renewals_seen(), (std::vector<bool>{false, true}));
}

TEST_F(ScriptedReconnect, AWelcomeBetweenRefusalsAsksForAFreshTokenAgain) {
  // The second attempt was welcomed before its 4001, so that refusal counts as a first one again:
  // it leads to a retry with a renewal, not to a stop. The third attempt finds no entry and stays
  // connected.
  start({closed_with(4001), closed_with(4001, {}, true)});
  for (int i = 0; i < 2; ++i) {
    auto delay = next_retry();
    ASSERT_TRUE(delay) << i;
    EXPECT_LE(seconds(*delay), 1.0);
    pass(*delay);
  }
  ASSERT_TRUE(eventually([&] { return connected_and_waiting() == 1; }));
  EXPECT_EQ(renewals_seen(), (std::vector<bool>{false, true, true}));
}

TEST(CloseRule, StopsWhereTheCodeSaysAndOtherwiseSetsTheWait) {
  const NetConfig config;
  // The delay is compared for rows without a stop. From 8 s, 4008 raises it to 30 and 4005 or 4001
  // lowers it to 1, while the other codes leave it at 8. The reason must match exactly:
  // "device_limit " with a trailing space is no stop.
  struct Case {
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
    std::optional<StopReason> stop;
    double delay;
  };
  // Every case starts from a current delay of 8 s.
  const Case cases[] = {
      {4003, std::nullopt, StopReason::Revoked, 8},  {4004, std::nullopt, StopReason::UpdateNeeded, 8},
      {4009, std::nullopt, StopReason::Replaced, 8}, {4008, "device_limit", StopReason::DeviceLimit, 8},
      {4008, "device_limit ", std::nullopt, 30},     {4008, std::nullopt, std::nullopt, 30},
      {4005, std::nullopt, std::nullopt, 1},         {4001, std::nullopt, std::nullopt, 1},
      {4006, std::nullopt, std::nullopt, 8},         {4000, std::nullopt, std::nullopt, 8},
      {4010, std::nullopt, std::nullopt, 8},         {1000, std::nullopt, std::nullopt, 8},
      {1006, std::nullopt, std::nullopt, 8},         {std::nullopt, std::nullopt, std::nullopt, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.value_or(0));
    // Both variables are set anew for each row, because close_rule() changes the delay and a row
    // must not start from the one before.
    bool renew = false;
    Duration current = 8s;
    EXPECT_EQ(close_rule(Closed{c.code, c.reason}, config, renew, current), c.stop);
    if (!c.stop) {
      EXPECT_DOUBLE_EQ(seconds(current), c.delay);
    }
  }
}

TEST_F(ScriptedReconnect, AStopReportsTheCloseFirstAndStopsTheTask) {
  start({closed_with(4003, "revoked")});
  auto closed = next_own();
  ASSERT_TRUE(closed && std::holds_alternative<ConnectionClosed>(closed->body));
  // ConnectionClosed takes the reason first and the code second, the reverse of Closed.
  EXPECT_EQ(std::get<ConnectionClosed>(closed->body), (ConnectionClosed{"revoked", 4003}));
  EXPECT_EQ(next_stop(), StopReason::Revoked);
}

TEST_F(ScriptedReconnect, AnotherDeviceLimitCloseWaitsAtLeastTheFloor) {
  start({closed_with(4008, "busy"), closed_with(4008)});
  for (int i = 0; i < 2; ++i) {
    auto delay = next_retry();
    ASSERT_TRUE(delay);
    // The full wait is 30 s in both rounds, so jitter gives 15 to 30 s; the second close does not
    // double it to 60.
    EXPECT_GE(seconds(*delay), 15.0);
    EXPECT_LE(seconds(*delay), 30.0);
    pass(*delay);
  }
}

TEST_F(ScriptedReconnect, WaitsDoubleToTheCapWhateverTheFailure) {
  std::vector<Scripted> entries;
  // Entries 0, 3, 6 and 9 are closes and the rest are failures, so the doubling is seen to run on
  // across both kinds.
  for (int i = 0; i < 12; ++i)
    entries.push_back(i % 3 == 0 ? closed_with(1006) : failed_with("could not resolve to any address"));
  start(entries);
  // Full waits before jitter. Doubling 256 would give 512, so the cap of 300 takes over from the
  // tenth wait on.
  const double expected[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (double full : expected) {
    SCOPED_TRACE(full);
    auto delay = next_retry();
    ASSERT_TRUE(delay);
    EXPECT_GE(seconds(*delay), full / 2 - 1e-6);
    EXPECT_LE(seconds(*delay), full + 1e-6);
    pass(*delay);
  }
  // A failed attempt is told with its text before its close.
  const auto notice = std::ranges::find_if(seen, [](const ClientEvent& event) {
    const auto* session = std::get_if<SessionEvent>(&event.body);
    return session && std::holds_alternative<SessionEvent::Notice>(session->body);
  });
  ASSERT_NE(notice, seen.end());
  EXPECT_EQ(std::get<SessionEvent::Notice>(std::get<SessionEvent>(notice->body).body).detail,
            "could not resolve to any address");
}

TEST_F(ScriptedReconnect, AWakingRequestEndsALongWaitAndLocalChangesDoNot) {
  // Jitter leaves at least 150 s on the fake clock, which this test does not advance, so a request
  // is what can end the wait.
  config.initial_delay = 300s;
  start({failed_with("down")});
  auto delay = next_retry();
  ASSERT_TRUE(delay);
  EXPECT_GE(seconds(*delay), 150.0);
  requests->send(ClientRequest{ClientRequest::LocalChanges{}});
  // Real time, to give the task a chance to react wrongly before the attempts are counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(renewals_seen().size(), 1U) << "local changes ended the wait";
  requests->send(ClientRequest{ClientRequest::SyncNow{}});
  EXPECT_TRUE(eventually([&] { return connected_and_waiting() == 1; })) << "sync now did not end the wait";
}

TEST_F(ScriptedReconnect, DroppingTheRequestsWhileWaitingStopsWithoutAnotherClose) {
  start({failed_with("down")});
  ASSERT_TRUE(next_retry());
  requests->close();
  // next_own() and not next_stop(), which would pass over a second ConnectionClosed without a
  // word.
  auto stop = next_own();
  ASSERT_TRUE(stop);
  ASSERT_TRUE(std::holds_alternative<ConnectionStopped>(stop->body));
  EXPECT_EQ(std::get<ConnectionStopped>(stop->body).reason, StopReason::Shutdown);
  // The stop was read without next_stop(), so TearDown has to be told by hand.
  stopped_ = true;
}

TEST(BackoffJitter, LiesBetweenHalfAndTheWhole) {
  struct Case {
    std::uint16_t r;
    double factor;
  };
  // The factor is 0.5 + 0.5 * r / 65535: for 10 s, r = 0 gives 5 s, 65535 gives 10 s and 32768
  // gives about 7.50004 s.
  const Case cases[] = {{0, 0.5}, {65535, 1.0}, {32768, 0.5 + 0.5 * 32768.0 / 65535.0}};
  for (const Case& c : cases)
    EXPECT_NEAR(seconds(backoff_jitter(10s, c.r)), 10.0 * c.factor, 1e-9) << c.r;
}

TEST(WakingRequests, AreTheOnesThatWantTheRelayNow) {
  // The SyncNow and LocalChanges rows are the rule behind
  // AWakingRequestEndsALongWaitAndLocalChangesDoNot, which sees them through the running task.
  const std::pair<ClientRequest, bool> cases[] = {
      {{ClientRequest::PairNow{}}, true},           {{ClientRequest::ApproveDevice{}}, false},
      {{ClientRequest::RejectDevice{}}, false},     {{ClientRequest::AskToBeHub{}}, true},
      {{ClientRequest::AnswerHubRequest{}}, false}, {{ClientRequest::StartOver{}}, true},
      {{ClientRequest::JoinAgain{}}, true},         {{ClientRequest::RemoveDevice{}}, false},
      {{ClientRequest::SetDeviceName{}}, false},    {{ClientRequest::SyncNow{}}, true},
      {{ClientRequest::LocalChanges{}}, false}};
  for (const auto& [request, wakes] : cases)
    EXPECT_EQ(wakes_client(request), wakes) << request.body.index();
}

} // namespace
} // namespace tessalytack::sync::net::testing
