// The session against the account stand-in: sign-in by an e-mailed code, the token answer, the
// renewal and its races, the sign-out, and account.json as it is read and written.
#include "account/account_fixture.hpp"
#include "commands/account/account_commands.hpp"
#include "support/captured_diag.hpp"
#include "support/file_modes.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <future>
#include <thread>

namespace tessalytack::testing {
namespace {

using account::Json;
using account::Session;
using error::ErrorCode;
using error::ErrorDetail;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AccountSessionTest : public AccountTest {
protected:
  // The stored session, read as a start of the program reads it.
  std::optional<Session> stored() { return load_account()->record().session; }

  // Compares the path without its query, so a renewal is counted under /auth/v1/token although its
  // target also carries the grant type.
  std::size_t requests_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : stand_in_.requests())
      count += request.path() == path ? 1 : 0;
    return count;
  }

  // Moves the clock, not the session: for 61 seconds left it is set to the expiry less 61, and a
  // negative number puts it past the expiry. Needs a signed-in account and has to be called again
  // after a renewal, which brings a new expiry.
  void set_seconds_left(std::int64_t left) {
    const auto session = account_->record().session;
    ASSERT_TRUE(session);
    clock_.set_utc(std::chrono::system_clock::time_point(std::chrono::seconds(session->expires_at - left)));
  }
};

TEST_F(AccountSessionTest, TheAddressIsTrimmedAndTestedBeforeAnythingIsSent) {
  stand_in_.add_account(kEmail);
  // Trimming takes off a tab and a line end and also the no-break space, which pasted text often
  // brings along.
  ASSERT_TRUE(commands::send_sign_in_code(account_, " \t a@b.cd\u00a0\n"));
  ASSERT_EQ(stand_in_.requests().size(), 1u);
  EXPECT_EQ(Json::parse(stand_in_.requests()[0].body)["email"], kEmail);

  stand_in_.clear_requests();
  // One flaw each: no dot in the domain, nothing before the sign, a space inside, two signs, and a
  // last part of a single letter.
  for (const char* wrong : {"a@b", "@b.cd", "a b@c.de", "a@b@c.de", "a@b.c"}) {
    SCOPED_TRACE(wrong);
    const auto refused = commands::send_sign_in_code(account_, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error::command_error_new(ErrorCode::invalid_request, ErrorDetail::invalid_email,
                                                        "The email address does not look right"));
  }
  EXPECT_TRUE(stand_in_.requests().empty());
}

TEST_F(AccountSessionTest, TheServicesRefusalsOfACodeRequest) {
  const auto unknown = account_->request_sign_in_code("x@y.zz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::not_found);

  // The body is HTML and can't be parsed, so the status alone has to give the error.
  stand_in_.script({.path = "/auth/v1/otp", .status = 429, .body = "<html>busy</html>", .content_type = "text/html"});
  const auto busy = account_->request_sign_in_code(kEmail);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(),
            error::command_error_new(ErrorCode::network, ErrorDetail::too_many_messages, "Too many codes asked for"));

  // A status without a meaning of its own is reported with its number and reason phrase.
  stand_in_.script({.path = "/auth/v1/otp", .status = 503});
  const auto down = account_->request_sign_in_code(kEmail);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), error::command_error_new(ErrorCode::network, ErrorDetail::service_failed,
                                                   "auth otp answered 503 Service Unavailable"));
}

TEST_F(AccountSessionTest, TheCodeIsSentAsItsDigitsAlone) {
  const struct {
    const char* typed;
    const char* sent;
  } cases[] = {{"123 456", "123456"}, {"123-456", "123456"}, {"abc", ""}, {" 12\u00a034x56 ", "123456"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(account::verify_request_body("  a@b.cd ", c.typed),
              (Json{{"email", "a@b.cd"}, {"token", c.sent}, {"type", "email"}}));
  }
  stand_in_.add_account(kEmail);
  ASSERT_TRUE(account_->request_sign_in_code(kEmail));
  const auto wrong = account_->sign_in_with_code(kEmail, "abc");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            error::command_error_new(ErrorCode::invalid_request, ErrorDetail::wrong_code, "The code did not work"));
  // The empty code did go out; the wrong_code above is the service's refusal, not a test made
  // beforehand.
  EXPECT_EQ(Json::parse(stand_in_.requests().back().body)["token"], "");
}

TEST_F(AccountSessionTest, TheFifthWrongCodeIsTooManyAndTheRightOneSignsIn) {
  stand_in_.add_account(kEmail);
  ASSERT_TRUE(account_->request_sign_in_code(kEmail));
  // Four wrong codes are each answered as wrong; the fifth gets another error, because by then
  // trying again with the same code no longer helps.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(account_->sign_in_with_code(kEmail, "000000").error().detail, ErrorDetail::wrong_code);
  EXPECT_EQ(account_->sign_in_with_code(kEmail, "000000").error(),
            error::command_error_new(ErrorCode::network, ErrorDetail::too_many_messages, "Too many codes tried"));
  // A new request gives a new code and a new count of tries, so the sign-in can succeed after the
  // limit was reached.
  ASSERT_TRUE(account_->request_sign_in_code(kEmail));
  const auto code = stand_in_.mailbox(kEmail);
  ASSERT_TRUE(code);
  // The code is typed with a space after its third digit, as in 123 456, and still works.
  ASSERT_TRUE(account_->sign_in_with_code(kEmail, code->substr(0, 3) + " " + code->substr(3)));
  EXPECT_EQ(account_->current_session(), kEmail);
  EXPECT_EQ(stored()->email, kEmail);
}

TEST(AccountTokenAnswer, ReadsTheFourMembers) {
  // Almost a full second past the whole one: the fraction must be cut off, not rounded, so 3600
  // seconds from here is 1700003600 and not 1700003601.
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(999));
  // A whole expires_at wins over expires_in; one that isn't whole is passed over, and without a
  // usable expires_in the answer is rejected. 3600.0 and 1e9 are no integers here, and
  // 9223372036854775808 is one more than a signed 64-bit number can hold. The address at the top
  // comes before the one under `user`.
  const struct {
    const char* name;
    const char* body;
    std::optional<Session> expected;
  } cases[] = {
      {"expires_at wins", R"({"access_token":"a","refresh_token":"r","expires_at":5,"expires_in":3600,"email":"e"})",
       Session{"a", "r", 5, "e"}},
      {"expires_in from now", R"({"access_token":"a","refresh_token":"r","expires_in":3600,"email":"e"})",
       Session{"a", "r", 1'700'003'600, "e"}},
      {"a fraction is no integer", R"({"access_token":"a","refresh_token":"r","expires_in":3600.0,"email":"e"})",
       std::nullopt},
      {"an exponent is no integer", R"({"access_token":"a","refresh_token":"r","expires_at":1e9,"email":"e"})",
       std::nullopt},
      {"a fractional expires_at falls back", R"({"access_token":"a","refresh_token":"r","expires_at":5.5,
        "expires_in":10,"email":"e"})",
       Session{"a", "r", 1'700'000'010, "e"}},
      {"too large for 64 bits", R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775808,
        "email":"e"})",
       std::nullopt},
      {"the user's address", R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"email":"u"}})",
       Session{"a", "r", 1'700'000'001, "u"}},
      {"the top address first", R"({"access_token":"a","refresh_token":"r","expires_in":1,"email":"t",
        "user":{"email":"u"}})",
       Session{"a", "r", 1'700'000'001, "t"}},
      {"no address", R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"email":1}})", std::nullopt},
      {"no refresh token", R"({"access_token":"a","expires_in":1,"email":"e"})", std::nullopt},
      {"a token of another type", R"({"access_token":7,"refresh_token":"r","expires_in":1,"email":"e"})", std::nullopt},
      {"no object", R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account::parse_token_answer(Json::parse(c.body), now), c.expected);
  }
}

TEST_F(AccountSessionTest, OnlyASuccessfulCheckGivesASession) {
  // A complete token answer, so under 503 and 302 only the status can be the reason for the
  // refusal.
  constexpr const char* kToken = R"({"access_token":"a","refresh_token":"r","expires_in":60,"email":"a@b.cd"})";
  stand_in_.script({.path = "/auth/v1/verify", .status = 503, .body = kToken});
  EXPECT_EQ(account_->sign_in_with_code(kEmail, "1").error().message, "auth verify answered 503 Service Unavailable");
  stand_in_.script({.path = "/auth/v1/verify", .status = 302, .body = kToken});
  EXPECT_EQ(account_->sign_in_with_code(kEmail, "1").error().message, "auth verify answered 302 Found");
  // Success without the other members is a failure as well, reported with its status, hence the
  // odd "answered 200 OK".
  stand_in_.script({.path = "/auth/v1/verify", .status = 200, .body = R"({"access_token":"a"})"});
  EXPECT_EQ(account_->sign_in_with_code(kEmail, "1").error().message, "auth verify answered 200 OK");
  EXPECT_EQ(account_->current_session(), std::nullopt);
  // A failed sign-in stores nothing, so the file has not even been created.
  EXPECT_FALSE(std::filesystem::exists(account_file()));
}

// The limit is included: with 61 seconds left the token at hand is returned without a request,
// with 60 it is renewed.
TEST_F(AccountSessionTest, RenewsFromSixtySecondsBeforeTheExpiryOrWhenForced) {
  sign_in();
  const std::string first = account_->record().session->access_token;
  set_seconds_left(61);
  EXPECT_EQ(account_->refresh_session(account::Renewal::when_due).value(), first);
  EXPECT_EQ(requests_to("/auth/v1/token"), 0u);

  set_seconds_left(60);
  const auto renewed = account_->refresh_session(account::Renewal::when_due);
  // Two layers: the outer result says whether the renewal could be carried out, the inner one
  // whether a session is left. The token itself is therefore `**renewed`.
  ASSERT_TRUE(renewed && *renewed);
  EXPECT_EQ(requests_to("/auth/v1/token"), 1u);
  EXPECT_EQ(stored()->access_token, **renewed);

  // With 3000 seconds left nothing is due, so this request is made only because it is forced.
  set_seconds_left(3000);
  ASSERT_TRUE(account_->refresh_session(account::Renewal::forced).value());
  EXPECT_EQ(requests_to("/auth/v1/token"), 2u);
  // A token that has already expired is renewed like one about to, and doesn't end the session.
  set_seconds_left(-5);
  ASSERT_TRUE(account_->refresh_session(account::Renewal::when_due).value());
  EXPECT_EQ(requests_to("/auth/v1/token"), 3u);
}

// Signing out loses the refresh token for good, so a passing failure must not cause it. Only 400
// and 401 count as the service's refusal; after the other statuses the session is kept and an
// error returned.
TEST_F(AccountSessionTest, OnlyTheServicesRefusalOfTheRefreshTokenSignsOut) {
  int signed_out = 0;
  account_->when_signed_out([&signed_out] { ++signed_out; });
  sign_in();
  const Session before = *account_->record().session;
  for (const unsigned status : {408u, 429u, 503u, 403u, 404u, 302u}) {
    SCOPED_TRACE(status);
    // The body names a missing refresh token under each status, yet the session stays: the status
    // decides, not the word.
    stand_in_.script(
        {.path = "/auth/v1/token", .status = status, .body = R"({"error_code":"refresh_token_not_found"})"});
    const auto kept = account_->refresh_session(account::Renewal::forced);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().detail, ErrorDetail::service_failed);
    EXPECT_THAT(kept.error().message, StartsWith("auth refresh answered " + std::to_string(status) + " "));
    EXPECT_EQ(stored(), before);
  }
  EXPECT_EQ(signed_out, 0);
  for (const unsigned status : {400u, 401u}) {
    SCOPED_TRACE(status);
    // The first round ends the session, so the second needs a new one before it can be refused.
    if (!account_->record().session)
      sign_in();
    stand_in_.script({.path = "/auth/v1/token", .status = status});
    const auto gone = account_->refresh_session(account::Renewal::forced);
    ASSERT_TRUE(gone);
    // Signed out by the service is a success with nothing in it, not an error; callers must test
    // both layers.
    EXPECT_EQ(*gone, std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
  }
  // Once for each of the two refusals, and not at all for the six failures before them.
  EXPECT_EQ(signed_out, 2);
}

// Each renewal replaces the refresh token, and the service refuses one that was already spent. The
// test puts the spent token back into the record and renews with it.
TEST_F(AccountSessionTest, AReusedRefreshTokenIsRefusedBySignsOut) {
  sign_in();
  const std::string old_token = account_->record().session->refresh_token;
  ASSERT_TRUE(account_->refresh_session(account::Renewal::forced).value());
  // Another device (or a copy of the file) still holding the old token is signed out by it.
  ASSERT_TRUE(
      account_->change_account_record([&](account::AccountRecord& r) { r.session->refresh_token = old_token; }));
  EXPECT_EQ(account_->refresh_session(account::Renewal::forced).value(), std::nullopt);
  EXPECT_EQ(account_->current_session(), std::nullopt);
}

// Both callers get the token of a single request. A second request would spend the same refresh
// token again, which the service answers by ending the session.
TEST_F(AccountSessionTest, TwoRenewalsAtOnceMakeOneRequest) {
  sign_in();
  set_seconds_left(10);
  // Slow enough that the second renewal asks while the first one waits.
  stand_in_.script({.path = "/auth/v1/token",
                    .body = R"({"access_token":"n","refresh_token":"nr","expires_in":3600,"email":"a@b.cd"})",
                    .delay = std::chrono::milliseconds(500)});
  auto first = std::async(std::launch::async, [this] { return account_->refresh_session(account::Renewal::when_due); });
  // The second call starts about 100 ms into the 500 ms the first one waits, so the two overlap.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second =
      std::async(std::launch::async, [this] { return account_->refresh_session(account::Renewal::when_due); });
  EXPECT_EQ(first.get().value(), "n");
  EXPECT_EQ(second.get().value(), "n");
  EXPECT_EQ(requests_to("/auth/v1/token"), 1u);
}

// The answer to a renewal belongs to the session it started from. Both sign-ins use the same
// address, so the address alone can't tell the two sessions apart.
TEST_F(AccountSessionTest, ARenewalThatEndsAfterANewSignInStoresNothing) {
  sign_in();
  stand_in_.script({.path = "/auth/v1/token",
                    .body = R"({"access_token":"late","refresh_token":"late-r","expires_in":3600,"email":"a@b.cd"})",
                    .delay = std::chrono::milliseconds(1500)});
  auto renewal = std::async(std::launch::async, [this] { return account_->refresh_session(account::Renewal::forced); });
  // Lets the renewal leave with the old session; the new sign-in then has about 1.3 seconds before
  // the late answer arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sign_in();
  const Session signed_in = *account_->record().session;
  // Nothing is returned for the replaced session. This empty result doesn't mean signed out, as
  // the new session is still stored.
  EXPECT_EQ(renewal.get().value(), std::nullopt);
  EXPECT_EQ(stored(), signed_in);
}

// Storing a session takes the same lock as forgetting an account. Without it, a sign-in could
// store its session in the middle of the forgetting and have it wiped.
TEST_F(AccountSessionTest, ASignInWaitsWhileTheAccountIsBeingForgotten) {
  stand_in_.add_account(kEmail);
  ASSERT_TRUE(account_->request_sign_in_code(kEmail));
  const std::string code = stand_in_.mailbox(kEmail).value();
  std::unique_lock forgetting(account_->forget_lock());
  auto signing_in = std::async(std::launch::async, [&] { return account_->sign_in_with_code(kEmail, code); });
  // The code is checked meanwhile; only storing the session waits.
  while (requests_to("/auth/v1/verify") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The code has been checked by now, so a sign-in still unfinished after 300 ms is waiting for
  // the lock and not for the service.
  EXPECT_EQ(signing_in.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(account_->current_session(), std::nullopt);
  // Must come before get(), which waits for the sign-in, which in turn waits for this lock.
  forgetting.unlock();
  EXPECT_TRUE(signing_in.get());
  EXPECT_EQ(account_->current_session(), kEmail);
}

TEST_F(AccountSessionTest, TheFileIsPrivateAndLaidOutAsItsRecord) {
  stand_in_.script(
      {.path = "/auth/v1/verify", .body = R"({"access_token":"at-1","refresh_token":"rt-1","expires_at":1700000000,
                                "user":{"email":"a@b.cd"}})"});
  ASSERT_TRUE(account_->sign_in_with_code(kEmail, "123456"));
  // The whole text is compared, so the order of members, the indent of two spaces, the written
  // nulls and the final line end are all part of the format.
  EXPECT_EQ(read_text(account_file()), R"({
  "session": {
    "access_token": "at-1",
    "refresh_token": "rt-1",
    "expires_at": 1700000000,
    "email": "a@b.cd"
  },
  "delete_at": null,
  "deletion_sent": null
}
)");
  // Only the owner may read or write the file, since it holds the tokens in plain text.
  EXPECT_EQ(mode_bits(account_file()), 0600u);
  // The temporary file must not stay behind after a write, as it would be a second copy of the
  // tokens.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "account.json.tmp"));
}

TEST_F(AccountSessionTest, SignOutTellsTheServiceAndForgetsTheSession) {
  int signed_out = 0;
  account_->when_signed_out([&signed_out] { ++signed_out; });
  sign_in();
  // Copied before the sign-out, which removes it from the record, to compare the header and to try
  // the token afterwards.
  const std::string token = account_->record().session->access_token;
  ASSERT_TRUE(account_->sign_out_session());
  const auto last = stand_in_.requests().back();
  EXPECT_EQ(last.target, "/auth/v1/logout?scope=local");
  EXPECT_EQ(last.header("authorization"), "Bearer " + token);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(signed_out, 1);
  // The sign-in it ended is refused from now on.
  stand_in_.clear_requests();
  // Sent by the client directly with the old token, because the account object has no session left
  // to send.
  EXPECT_EQ(client().call_account_function(Json{{"action", "delete_info"}}, token, std::nullopt)->status, 401);
}

// With no token there is nobody to sign out at the service, but the file is written all the same,
// with its three members null.
TEST_F(AccountSessionTest, SignOutWithoutASessionSendsNothingAndStillWritesTheFile) {
  ASSERT_TRUE(account_->sign_out_session());
  EXPECT_TRUE(stand_in_.requests().empty());
  EXPECT_EQ(read_text(account_file()),
            "{\n  \"session\": null,\n  \"delete_at\": null,\n  \"deletion_sent\": null\n}\n");
}

TEST_F(AccountSessionTest, AMissingOrUnreadableFileMeansSignedOut) {
  EXPECT_EQ(account_->current_session(), std::nullopt);
  // No JSON at all, JSON that is no object, a member given twice, and an expiry that is not whole.
  // Any one of these flaws makes the file count as holding no session.
  for (const char* text : {"not json", "[]", R"({"session":{"access_token":"a","refresh_token":"r","expires_at":1,
      "email":"e","email":"f"}})",
                           R"({"session":{"access_token":"a","refresh_token":"r","expires_at":1.5,"email":"e"}})"}) {
    SCOPED_TRACE(text);
    std::ofstream(account_file(), std::ios::trunc) << text;
    auto loaded = load_account();
    EXPECT_EQ(loaded->current_session(), std::nullopt);
  }
  // The last broken text is still in place, and signing out replaces it with a valid record, so a
  // damaged file doesn't block the account.
  auto loaded = load_account();
  ASSERT_TRUE(loaded->sign_out_session());
  EXPECT_THAT(read_text(account_file()), HasSubstr("\"session\": null"));
}

// A directory under the file's name makes the reading fail, which is not the same as a missing or
// damaged file: a session may be there and only out of reach for now.
TEST_F(AccountSessionTest, AFileThatCannotBeReadIsReadAgainBeforeUse) {
  std::filesystem::create_directory(account_file());
  // Has to exist before the load, which writes its one line while it runs.
  CapturedDiag diag;
  auto loaded = load_account();
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_THAT(diag.lines()[0],
              StartsWith("Tessaly Tack: the account can't be read yet, it is read again before use: "));
  EXPECT_EQ(loaded->current_session(), std::nullopt);
  // Storing is refused while the file is unread, since it would replace a record nobody has seen
  // yet.
  const auto refused = loaded->store_session(Session{"a", "r", 1, "e"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::internal);

  std::filesystem::remove(account_file());
  std::ofstream(account_file())
      << R"({"session":{"access_token":"a","refresh_token":"r","expires_at":1,"email":"late@b.cd"}})";
  // The same object, not loaded again: asking for the session made it read the file, which can be
  // read by now.
  EXPECT_EQ(loaded->current_session(), "late@b.cd");
}

// Covers a sign-in, a renewal, a failed renewal and a sign-out, and searches each line for the
// tokens from before and after the renewal.
TEST_F(AccountSessionTest, TokensReachNoDiagnosticLine) {
  CapturedDiag diag;
  sign_in();
  const Session first = *account_->record().session;
  ASSERT_TRUE(account_->refresh_session(account::Renewal::forced).value());
  const Session second = *account_->record().session;
  // A failure is included because error messages are where a token could most easily slip into a
  // line.
  stand_in_.script({.path = "/auth/v1/token", .status = 500});
  (void)account_->refresh_session(account::Renewal::forced);
  ASSERT_TRUE(account_->sign_out_session());
  for (const std::string& line : diag.lines())
    for (const std::string* secret :
         {&first.access_token, &first.refresh_token, &second.access_token, &second.refresh_token})
      EXPECT_THAT(line, ::testing::Not(HasSubstr(*secret)));
}

} // namespace
} // namespace tessalytack::testing
