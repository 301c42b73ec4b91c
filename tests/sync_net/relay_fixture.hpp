// One sync client's parts around the relay stand-in for the connection and reconnect suites: a
// device with a real library and session, a token source, the two channels, and a runtime whose
// io threads run the connection. Test thread only, besides what the runtime runs.
#pragma once

#include "io/runtime.hpp"
#include "sync/net/reconnect.hpp"
#include "sync/net/session_connection.hpp"
#include "sync/net/tls_config.hpp"

#include "support/temp_env.hpp"
#include "support/test_certificates.hpp"
#include "sync/session_network.hpp"
#include "tools/stand_ins/relay_stand_in.hpp"
#include "tools/stand_ins/stand_in_token.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tessalytack::sync::net::testing {

using namespace std::chrono_literals;

// The expiry is one hour from now on the real system clock, in whole seconds since the epoch, so
// the token outlasts a test run.
inline std::string account_token(std::string_view account = sync::testing::kAccount) {
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                           .count();
  return stand_ins::sign_token(
      {.sub = std::string(account), .email = "someone@example.com", .exp = expires, .session = "s1"});
}

// Hands out its token, or fails with its text; counts the renewals asked for.
class GivenToken final : public CredentialSource {
public:
  explicit GivenToken(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> token(bool renew) override {
    // Noted before the failure check, so calls that fail are counted too. There is no lock: read
    // this after the attempt has ended.
    renewals_asked.push_back(renew);
    if (failure)
      co_return std::unexpected(*failure);
    co_return token_;
  }
  // While set, each call fails with this text. Set it before the attempt starts, as the coroutine
  // reads it on a runtime thread.
  std::optional<std::string> failure;
  std::vector<bool> renewals_asked;

private:
  std::string token_;
};

// A device of account-1 with its own library and session.
struct Client {
  explicit Client(const std::filesystem::path& folder, int n = 1)
      : node(folder, n), shared{.mutex = {}, .session = node.session, .store = node.store} {}

  // The lock is held while look runs, so look must not call back into with_session(), welcomed()
  // or hand_closed(). The plain auto return type drops references, so a result is copied out
  // before the lock goes.
  template <class F> auto with_session(F&& look) {
    const std::lock_guard lock(shared.mutex);
    return look(node.session);
  }
  // What the reconnect task hands the session after an attempt.
  void hand_closed() {
    // The same mutex as with_session(), as the session is shared with the connection on the
    // runtime's threads.
    const std::lock_guard lock(shared.mutex);
    (void)session_handle_event(node.session, node.store, unix_millis(std::chrono::system_clock::now()),
                               SessionInput{SessionInput::Closed{}});
  }
  bool welcomed() {
    return with_session([](const SyncSession& session) { return session.link() == LinkState::Welcomed; });
  }

  // Declared before shared, which is initialised from its session and store.
  sync::testing::Node node;
  SharedSession shared;
};

// Polls `condition` for up to `limit`.
template <class F> bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still checks once.
  return condition();
}

// Each test gets its own relay, client and runtime. SetUp() starts the relay, attempt() runs
// connections on the runtime, and TearDown() waits for them to end.
class RelaySuite : public ::testing::Test {
protected:
  explicit RelaySuite(stand_ins::RelayOptions options = {}) : options_(std::move(options)) {}

  void SetUp() override {
    // The certificate has to be in the options before the relay is built, and the URL can be read
    // only once it exists.
    options_.tls = {.certificate = certificates.server_certificate, .key = certificates.server_key};
    relay.emplace(options_);
    config.relay_url = relay->url();
    // Short intervals let the tests see several timer firings within a few seconds.
    config.ping_interval = 1s;
    config.tick_interval = 100ms;
    config.test_authority = certificates.authority;
  }
  // Every attempt ends before the parts it borrows go.
  void TearDown() override {
    // Order matters: closing the requests makes open attempts end, and their coroutines need the
    // running runtime to get there. Stopped first, it would leave the futures waiting until the
    // limit.
    requests->close();
    for (auto& ended : attempts_)
      EXPECT_EQ(ended.wait_for(30s), std::future_status::ready) << "an attempt did not end";
    runtime.stop();
  }

  // Starts one connection attempt of `client`; its end comes through the future.
  std::shared_future<ConnectionEnd> attempt(CredentialSource& credentials) {
    auto promise = std::make_shared<std::promise<ConnectionEnd>>();
    std::shared_future<ConnectionEnd> ended = promise->get_future().share();
    // The future is shared so that the test and TearDown() can both wait on it.
    attempts_.push_back(ended);
    // The runtime may have several threads; the strand keeps the handlers of one attempt from
    // running at the same time.
    auto strand = boost::asio::make_strand(runtime.io_executor());
    boost::asio::co_spawn(
        strand,
        [this, &credentials, promise]() -> boost::asio::awaitable<void> {
          auto executor = co_await boost::asio::this_coro::executor;
          // Read when the coroutine runs, not when attempt() is called, so config must stay as it
          // is until the attempt has ended.
          auto tls = tls_client_config(config.test_authority);
          SendLimiter limiter(limiter_rates(config), clock.steady_now());
          Doorbell bell(executor, clock);
          requests->set_listener(bell.remote());
          // In place of the reconnect task's own state: each attempt starts without a renewal and
          // from the initial delay, and what the connection changes here is dropped.
          bool renew = false;
          Duration base_delay = config.initial_delay;
          ConnectionContext context{.config = config,
                                    .session = client.shared,
                                    .serial = serial,
                                    .credentials = credentials,
                                    .renew = renew,
                                    .base_delay = base_delay,
                                    .requests = *requests,
                                    .events = *events,
                                    .tls = *tls,
                                    .limiter = limiter,
                                    .bell = bell};
          ConnectionEnd end = co_await session_connection(context);
          // Before the promise is set: a test that sees the end may start another attempt at once,
          // and this line would then remove the new attempt's listener.
          requests->set_listener({});
          promise->set_value(std::move(end));
        },
        boost::asio::detached);
    return ended;
  }

  static ConnectionEnd wait_end(const std::shared_future<ConnectionEnd>& ended, std::chrono::seconds limit = 30s) {
    // get() would block without limit, so a late attempt is reported as a failed check and a
    // made-up end is returned for the caller to compare.
    if (ended.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the connection did not end";
      return ConnectionEnd{ConnectionEnd::Failed{"did not end"}};
    }
    return ended.get();
  }

  nlohmann::json admin(std::string_view target, const nlohmann::json& body) {
    auto [status, answer] = relay->administer("POST", target, body);
    EXPECT_EQ(status, 200U) << target << ": " << answer.dump();
    return answer;
  }

  // Kept after SetUp() so that a test can change an option and build the relay again from it.
  stand_ins::RelayOptions options_;
  tessalytack::testing::TestCertificates certificates = tessalytack::testing::make_test_certificates();
  std::optional<stand_ins::RelayStandIn> relay;
  tessalytack::testing::TempDir dir;
  SystemClock clock;
  io::Runtime runtime{clock};
  io::Serial serial = runtime.make_serial();
  NetConfig config;
  std::shared_ptr<RequestQueue> requests = std::make_shared<RequestQueue>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  Client client{dir.path()};
  // Declared before token, which is initialised from it.
  const std::string token_text = account_token();
  GivenToken token{token_text};

private:
  std::vector<std::shared_future<ConnectionEnd>> attempts_;
};

} // namespace tessalytack::sync::net::testing
