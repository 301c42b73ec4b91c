// The account service's client against the stand-in: the exact bodies and headers of each call,
// answers of any status handed back with their bodies, and the failed exchanges told apart by
// where they failed.
#include "account/account_fixture.hpp"
#include "account/service_client.hpp"

#include <gmock/gmock.h>

namespace tessalytack::testing {
namespace {

using account::Json;
using error::ErrorCode;
using error::ErrorDetail;
using ::testing::HasSubstr;
using ::testing::Not;

class AccountClientTest : public AccountTest {};

// Fixed tokens let the tests name the exact refresh body and bearer, and the lifetime of 3600
// seconds lets one hour on the clock make a renewal due.
constexpr const char* kTokenAnswer =
    R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"user":{"id":"u1","email":"a@b.cd"}})";

TEST_F(AccountClientTest, SendsEachCallWithItsExactBodyAndHeaders) {
  stand_in_.add_account(kEmail);
  stand_in_.script({.path = "/auth/v1/verify", .body = kTokenAnswer});
  stand_in_.script({.path = "/auth/v1/token", .body = kTokenAnswer});
  ASSERT_TRUE(account_->request_sign_in_code(kEmail));
  ASSERT_TRUE(account_->sign_in_with_code(kEmail, "123456"));
  // Uses up the token's whole lifetime. Renewal::when_due then has a reason to send the third
  // request, which the count of four relies on.
  clock_.advance(std::chrono::hours(1));
  ASSERT_TRUE(account_->refresh_session(account::Renewal::when_due));
  const Json info{{"action", "delete_info"}};
  ASSERT_TRUE(client().call_account_function(info, "at-1", std::nullopt));

  const auto requests = stand_in_.requests();
  // Must stop the test on a mismatch, since the loop below runs to requests.size() and would read
  // past the four expected entries.
  ASSERT_EQ(requests.size(), 4u);
  struct Expected {
    const char* target;
    const char* body;
    bool with_key;
  };
  // Listed in the order of the calls above. Bodies are compared as text, so key order and spacing
  // count as well as the values.
  const Expected expected[] = {
      {"/auth/v1/otp", R"({"create_user":false,"email":"a@b.cd"})", true},
      {"/auth/v1/verify", R"({"email":"a@b.cd","token":"123456","type":"email"})", true},
      {"/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":"rt-1"})", true},
      {"/functions/v1/billing", R"({"action":"delete_info"})", false},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, expected[i].target);
    EXPECT_EQ(requests[i].body, expected[i].body);
    EXPECT_EQ(requests[i].header("content-type"), "application/json");
    EXPECT_EQ(requests[i].header("user-agent"), "TessalyTack/" + std::string(kTestVersion));
    // The two credentials exclude each other here: the auth calls identify the program by key, the
    // account function identifies the user by bearer.
    if (expected[i].with_key) {
      EXPECT_EQ(requests[i].header("apikey"), std::string(stand_ins::kStandInKey));
      EXPECT_EQ(requests[i].header("authorization"), std::nullopt);
    } else {
      EXPECT_EQ(requests[i].header("apikey"), std::nullopt);
      EXPECT_EQ(requests[i].header("authorization"), "Bearer at-1");
    }
  }
}

TEST_F(AccountClientTest, TheFunctionWithoutATokenSendsNeitherKeyNorBearer) {
  ASSERT_TRUE(client().call_account_function(Json{{"action", "delete_info"}}, std::nullopt, std::nullopt));
  const auto requests = stand_in_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // With no token the header has to be missing altogether; an empty bearer would fail this check.
  EXPECT_EQ(requests[0].header("apikey"), std::nullopt);
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

TEST_F(AccountClientTest, SignOutSendsTheBearerWithTheKeyAndNoBody) {
  client().sign_out_request("at-9");
  const auto requests = stand_in_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/auth/v1/logout?scope=local");
  EXPECT_EQ(requests[0].body, "");
  // No body is sent, so no content type may be announced either.
  EXPECT_EQ(requests[0].header("content-type"), std::nullopt);
  EXPECT_EQ(requests[0].header("apikey"), std::string(stand_ins::kStandInKey));
  EXPECT_EQ(requests[0].header("authorization"), "Bearer at-9");
}

TEST_F(AccountClientTest, AnswersOfAnyStatusComeBackWithTheirBodyOrNull) {
  struct Case {
    unsigned status;
    const char* content_type;
    const char* body;
    Json expected;
  };
  // Whether the body parses decides the result, not the status: the 500 keeps its JSON, while the
  // 200 with a cut-off object gives null, as do HTML and an empty body.
  const Case cases[] = {
      {429, "text/html", "<html><body>Slow down</body></html>", nullptr},
      {503, "application/json", "", nullptr},
      {500, "application/json", R"({"access_token":"x"})", Json{{"access_token", "x"}}},
      {200, "application/json", R"({"a":1)", nullptr},
      {204, "application/json", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    stand_in_.script({.path = "/auth/v1/otp", .status = c.status, .body = c.body, .content_type = c.content_type});
    const auto answer = client().auth_request("otp", Json::object());
    // Even 429 and 503 must arrive as answers; an error is kept for exchanges that did not
    // complete.
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.expected);
  }
}

TEST_F(AccountClientTest, AFailedExchangeSaysWhereItFailedWithoutTheAddress) {
  // A port nobody listens on, a service that shuts the connection after the request.
  const auto refused = client_for("https://127.0.0.1:9").auth_request("otp", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::network);
  EXPECT_EQ(refused.error().detail, ErrorDetail::no_connection);

  stand_in_.script({.path = "/auth/v1/otp", .close = true, .times = 0});
  const auto closed = client().auth_request("otp", Json::object());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, ErrorCode::network);
  EXPECT_EQ(closed.error().detail, ErrorDetail::service_failed);
  EXPECT_THAT(closed.error().message, Not(HasSubstr("/auth/v1")));
}

TEST_F(AccountClientTest, AStalledHandshakeIsNoConnectionAfterTheConnectTimeOut) {
  stand_in_.stall_handshakes(true);
  // The steady clock is used because the wait is real time, which the fixture's movable clock does
  // not measure and a change of the system time must not disturb.
  const auto started = std::chrono::steady_clock::now();
  const auto answer = client().auth_request("otp", Json::object());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ErrorCode::network);
  EXPECT_EQ(answer.error().detail, ErrorDetail::no_connection);
  EXPECT_THAT(answer.error().message, Not(HasSubstr(stand_in_.base() + "/auth")));
  EXPECT_THAT(answer.error().message, Not(HasSubstr("/auth/v1/otp")));
  // The connect time-out, not the total one, ended it.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  // The upper bound lies below the 14.5 seconds that the total time-out is shown to take in the
  // next test, so the two limits cannot be confused.
  EXPECT_LT(took, std::chrono::seconds(14));
}

TEST_F(AccountClientTest, AStalledAnswerIsServiceFailedAfterTheTotalTimeOut) {
  // The delay of 30 seconds outlasts the total time-out, so the client has to give up first.
  stand_in_.script({.path = "/auth/v1/verify", .delay = std::chrono::seconds(30)});
  const auto started = std::chrono::steady_clock::now();
  const auto answer = client().auth_request("verify", Json::object());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ErrorCode::network);
  EXPECT_EQ(answer.error().detail, ErrorDetail::service_failed);
  EXPECT_THAT(answer.error().message, Not(HasSubstr("/auth/v1/verify")));
  // The lower bound shows that the shorter connect limit no longer applies once the connection
  // stands.
  EXPECT_GE(took, std::chrono::milliseconds(14500));
}

TEST_F(AccountClientTest, TheFunctionsOwnTimeOutReplacesTheTotalOne) {
  // The delay lies between the two limits: at 1 second the call fails, whereas under the total
  // limit of over 14 seconds the answer would arrive after 5 and the ASSERT_FALSE would fail.
  stand_in_.script({.path = "/functions/v1/billing", .delay = std::chrono::seconds(5)});
  const auto answer = client().call_account_function(Json::object(), "t", std::chrono::milliseconds(1000));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().detail, ErrorDetail::service_failed);
}

TEST(AccountAnsweredError, NamesTheStatusWithItsRegistryPhrase) {
  // 599 has no registered phrase and shows the fallback text. Code and detail stay the same for
  // every status, so only the message tells the cases apart.
  const struct {
    const char* label;
    long status;
    const char* message;
  } cases[] = {
      {"auth otp", 503, "auth otp answered 503 Service Unavailable"},
      {"auth verify", 429, "auth verify answered 429 Too Many Requests"},
      {"auth refresh", 599, "auth refresh answered 599 <unknown status code>"},
      {"auth refresh", 103, "auth refresh answered 103 Early Hints"},
  };
  for (const auto& c : cases) {
    const auto made = account::answered_error(c.label, c.status);
    EXPECT_EQ(made.message, c.message);
    EXPECT_EQ(made.code, ErrorCode::network);
    EXPECT_EQ(made.detail, ErrorDetail::service_failed);
  }
}

TEST_F(AccountClientTest, PlainHttpGoesOnlyToThisComputer) {
  stand_ins::AccountStandIn plain({});
  const auto local = client_for(plain.base()).auth_request("otp", Json::object());
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->status, 422);

  const auto outside = client_for("http://192.0.2.1").auth_request("otp", Json::object());
  ASSERT_FALSE(outside);
  // The code is internal rather than network: the base address itself is refused, which is not
  // reported as a failed connection. An empty base is treated the same way.
  EXPECT_EQ(outside.error().code, ErrorCode::internal);
  const auto none = client_for("").auth_request("otp", Json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::internal);
}

} // namespace
} // namespace tessalytack::testing
