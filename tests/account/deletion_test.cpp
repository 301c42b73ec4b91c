// The account's deletion against the stand-in: each row of the deletion's state table, the
// function's refusals, the answers the app rejects, and the note of a deletion sent from here.
#include "account/account_fixture.hpp"
#include "account/deletion.hpp"
#include "values/rfc3339.hpp"

#include <gmock/gmock.h>

#include <future>
#include <thread>

namespace tessalytack::testing {
namespace {

using account::AccountRecord;
using account::DeleteWhen;
using account::DeletionState;
using account::DeletionStatus;
using account::Json;
using account::SentDeletion;
using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;
using ::testing::StartsWith;

constexpr const char* kLater = "2027-01-31T00:00:00Z";

// The parsed value is used unchecked, so the text must be a valid RFC 3339 time.
records::Instant instant(const char* text) { return records::Instant{*values::parse_rfc3339(text)}; }

// The answer when there is neither a session nor a recent note. Errors are compared whole, so
// code, detail and wording all count.
CommandError not_signed_in() {
  return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::signed_out, "Not signed in");
}

// The answer when a note is there but no working session: the deletion may have happened, and the
// command can't tell.
CommandError session_gone() {
  return error::command_error_new(ErrorCode::network, ErrorDetail::deletion_unknown,
                                  "The session no longer works after a deletion was sent");
}

class AccountDeletionTest : public AccountTest {
protected:
  // The callback reports success, so a deletion here never meets a failure of sync, and the count
  // tells whether it was asked to turn off at all.
  AccountDeletionTest() {
    account_->turn_sync_off_with([this]() -> std::expected<void, CommandError> {
      ++sync_turned_off_;
      return {};
    });
  }

  // The address is written over the given facts, so the change applies to kEmail's account
  // whatever they hold.
  void set_account(const Json& facts) {
    Json body = facts;
    body["email"] = kEmail;
    ASSERT_EQ(stand_in_.administer("POST", "/account", body).first, 200u);
  }

  // Dates the note by the fixture's clock; a negative `ago` puts it in the future. The time is
  // widened to nanoseconds before the subtraction so that a step of one nanosecond is not lost.
  void note(const std::string& email, std::chrono::nanoseconds ago) {
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.utc_now()) - ago;
    ASSERT_TRUE(account_->change_account_record([&](AccountRecord& record) {
      record.deletion_sent = SentDeletion{email, records::Instant{at}};
    }));
  }

  int sync_turned_off_ = 0;
};

// A confirmed deletion leaves an empty record: the session, the planned date and the note all go
// together.
TEST_F(AccountDeletionTest, DeletedNowIsForgottenHereAndSyncTurnedOff) {
  sign_in();
  const auto deleted = account::delete_account(*account_, DeleteWhen::now);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, (DeletionStatus{DeletionState::deleted, std::nullopt}));
  // Loaded again from the directory, so this compares what was stored and not what the account
  // object holds in memory.
  EXPECT_EQ(load_account()->record(), AccountRecord{});
  EXPECT_EQ(sync_turned_off_, 1);
  EXPECT_EQ(account::check_account_deletion(*account_).error(), not_signed_in());
  // The last request is still the deletion itself, so the check just above was refused without
  // asking the service.
  EXPECT_EQ(Json::parse(stand_in_.requests().back().body), (Json{{"action", "delete_account"}, {"when", "now"}}));
}

// The answer belongs to the account that was signed in when the request left. When it arrives for
// a session that has since been replaced, the result is passed on, but the new session and its
// sync stay untouched.
TEST_F(AccountDeletionTest, DeletedWhileAnotherAccountSignedInForgetsNothing) {
  sign_in();
  stand_in_.script({.path = "/functions/v1/billing",
                    .body = R"({"status":"deleted","delete_at":null})",
                    .delay = std::chrono::seconds(2)});
  auto deleting =
      std::async(std::launch::async, [this] { return account::delete_account(*account_, DeleteWhen::now); });
  // Gives the request time to leave with the first session. The second sign-in then has about 1.9
  // of the 2 seconds to finish before the answer comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sign_in("o@b.cd");
  EXPECT_EQ(deleting.get().value(), (DeletionStatus{DeletionState::deleted, std::nullopt}));
  EXPECT_EQ(load_account()->record().session->email, "o@b.cd");
  EXPECT_EQ(sync_turned_off_, 0);
}

TEST_F(AccountDeletionTest, ScheduledForThePeriodsEndThenKept) {
  sign_in();
  // Without these facts the service offers no later time and would refuse the scheduling below.
  set_account({{"can_wait", true}, {"wait_until", kLater}});
  const auto info = account::get_account_deletion(*account_, std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (account::DeletionInfo{kEmail, true, instant(kLater), std::nullopt}));

  const auto scheduled = account::delete_account(*account_, DeleteWhen::period_end);
  ASSERT_TRUE(scheduled) << scheduled.error().message;
  EXPECT_EQ(*scheduled, (DeletionStatus{DeletionState::scheduled, instant(kLater)}));
  AccountRecord record = load_account()->record();
  // A scheduled answer settles the deletion, so its date is stored and the note of a sent request
  // is removed.
  EXPECT_EQ(record.delete_at, instant(kLater));
  EXPECT_EQ(record.deletion_sent, std::nullopt);
  EXPECT_EQ(account::check_account_deletion(*account_).value(),
            (DeletionStatus{DeletionState::scheduled, instant(kLater)}));

  // Keeping the account also clears the stored date, so the record doesn't go on announcing a
  // deletion that was called off.
  const auto kept = account::keep_account(*account_, std::nullopt);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, (DeletionStatus{DeletionState::kept, std::nullopt}));
  EXPECT_EQ(load_account()->record().delete_at, std::nullopt);
  // `kept` is the answer to the act of keeping; a later check says `active`.
  EXPECT_EQ(account::check_account_deletion(*account_).value(), (DeletionStatus{DeletionState::active, std::nullopt}));
  // An account that is only scheduled is still in use, and neither step stops its sync.
  EXPECT_EQ(sync_turned_off_, 0);
}

TEST_F(AccountDeletionTest, NoLaterTimeIsARefusalAfterWhichNothingWasDeleted) {
  sign_in();
  const auto refused = account::delete_account(*account_, DeleteWhen::period_end);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(account::is_no_later_time(refused.error()));
  EXPECT_EQ(account_->record().deletion_sent, std::nullopt);
  EXPECT_TRUE(account_->current_session());
}

TEST_F(AccountDeletionTest, AnAnswerThatNeverCameLeavesItUnsettledThenSignedOut) {
  sign_in();
  // Taken now because the test later sends the deletion itself, past the account object, with this
  // very token.
  const std::string token = account_->record().session->access_token;
  // The answer is held for 10 seconds while the call gives up after 1.5, so the request has left
  // but its result is unknown.
  stand_in_.script({.path = "/functions/v1/billing", .delay = std::chrono::seconds(10)});
  const auto unsettled = account::delete_account(*account_, DeleteWhen::now, std::chrono::milliseconds(1500));
  ASSERT_FALSE(unsettled);
  EXPECT_EQ(unsettled.error().detail, ErrorDetail::deletion_unknown);
  EXPECT_THAT(unsettled.error().message, StartsWith("The deletion's answer did not come: "));
  // The note must outlive the failure: it is the only sign here that the service may have deleted
  // the account.
  ASSERT_TRUE(account_->record().deletion_sent);
  EXPECT_EQ(account_->record().deletion_sent->email, kEmail);

  // The deletion did happen: the service no longer knows the session.
  ASSERT_EQ(
      client().call_account_function(Json{{"action", "delete_account"}, {"when", "now"}}, token, std::nullopt)->status,
      200u);
  // With the note in place, a refused session is reported as an unknown deletion and not as a
  // plain sign-out. Neither of these calls settles it; the check below still finds the note.
  EXPECT_EQ(account::get_account_deletion(*account_, std::nullopt).error(), session_gone());
  EXPECT_EQ(account::delete_account(*account_, DeleteWhen::now).error(), session_gone());

  // Only the check settles the matter: the service no longer knows the session, so it answers
  // signed_out and empties the record. That happens once, and the next check finds nothing and
  // says not signed in.
  const auto checked = account::check_account_deletion(*account_);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(*checked, (DeletionStatus{DeletionState::signed_out, std::nullopt}));
  EXPECT_EQ(load_account()->record(), AccountRecord{});
  EXPECT_EQ(account::check_account_deletion(*account_).error(), not_signed_in());
}

// The handshake never completes, so the request can't have reached the service and nothing can
// have been deleted. The note written for the sending is taken back and the session stays, in
// contrast to a timeout after the request has left.
TEST_F(AccountDeletionTest, NoConnectionClearsTheNote) {
  sign_in();
  stand_in_.stall_handshakes(true);
  const auto failed = account::delete_account(*account_, DeleteWhen::now);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail, ErrorDetail::no_connection);
  EXPECT_EQ(account_->record().deletion_sent, std::nullopt);
  EXPECT_TRUE(account_->current_session());
}

TEST_F(AccountDeletionTest, TheCheckForcesOneRefreshAfterARefusedToken) {
  sign_in();
  stand_in_.script({.path = "/functions/v1/billing", .status = 401, .body = R"({"error":"session"})"});
  EXPECT_EQ(account::check_account_deletion(*account_).value(), (DeletionStatus{DeletionState::active, std::nullopt}));
  stand_in_.script({.path = "/functions/v1/billing", .status = 401, .times = 2});
  EXPECT_EQ(account::check_account_deletion(*account_).error(),
            error::command_error_new(ErrorCode::network, ErrorDetail::deletion_unknown,
                                     "The session was refused after a refresh"));
}

// A demand for a fresh sign-in comes from an account that still exists, so to the check it means
// active, and an hour-old note is dropped as disproved.
TEST_F(AccountDeletionTest, TheCheckAnswersActiveWhenTheServiceWantsAFreshSignIn) {
  sign_in();
  note(kEmail, std::chrono::hours(1));
  set_account({{"refuse", "fresh"}});
  EXPECT_EQ(account::check_account_deletion(*account_).value(), (DeletionStatus{DeletionState::active, std::nullopt}));
  EXPECT_EQ(account_->record().deletion_sent, std::nullopt);
  // The other commands pass the refusal on; a code renews the sign-in first.
  EXPECT_EQ(account::keep_account(*account_, std::nullopt).error().detail, ErrorDetail::fresh_sign_in);
  EXPECT_EQ(account::get_account_deletion(*account_, "000000").error().detail, ErrorDetail::wrong_code);
  // The last request is the check of the code, so a wrong code stops the command before it asks
  // for the deletion's facts.
  EXPECT_EQ(stand_in_.requests().back().path(), "/auth/v1/verify");
}

TEST_F(AccountDeletionTest, WithoutASessionTheCommandsAreNotSignedIn) {
  EXPECT_EQ(account::check_account_deletion(*account_).error(), not_signed_in());
  EXPECT_EQ(account::get_account_deletion(*account_, std::nullopt).error(), not_signed_in());
  EXPECT_EQ(account::delete_account(*account_, DeleteWhen::now).error(), not_signed_in());
  EXPECT_EQ(account_->send_code_to_account().error(), not_signed_in());
  // The refusals come from the record alone; none of the four calls reached the service.
  EXPECT_TRUE(stand_in_.requests().empty());
  sign_in();
  EXPECT_EQ(account_->send_code_to_account().value(), kEmail);
}

// Status and word decide together: `fresh` is a lost session under 401 but a sign-in that is too
// old under 403. A 403 without a word and a 500 fall through to the general failure, which names
// the status.
TEST(AccountDeletionAnswers, RefusalsByStatusAndWord) {
  const struct {
    long status;
    const char* body;
    ErrorCode code;
    std::optional<ErrorDetail> detail;
    const char* message;
  } cases[] = {
      {401, R"({"error":"fresh"})", ErrorCode::invalid_request, ErrorDetail::signed_out, "Not signed in"},
      {403, R"({"error":"session"})", ErrorCode::invalid_request, ErrorDetail::signed_out, "Not signed in"},
      {403, R"({"error":"fresh"})", ErrorCode::invalid_request, ErrorDetail::fresh_sign_in,
       "The sign-in is too old to delete the account"},
      {403, R"({"error":"review"})", ErrorCode::invalid_request, ErrorDetail::review_account,
       "The review account is not deleted"},
      {400, R"({"error":"when"})", ErrorCode::invalid_request, std::nullopt,
       "The service offers no later time to delete the account"},
      {403, nullptr, ErrorCode::network, ErrorDetail::service_failed, "billing answered 403"},
      {500, R"({"error":"Fresh"})", ErrorCode::network, ErrorDetail::service_failed, "billing answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A row without a body is handed over as JSON null.
    const Json body = c.body == nullptr ? Json(nullptr) : Json::parse(c.body);
    EXPECT_EQ(account::deletion_error(c.status, body), error::command_error_new(c.code, c.detail, c.message));
  }
}

TEST(AccountDeletionAnswers, StatusAndInfoAnswersTheAppKnows) {
  using account::DeletionInfo;
  // No expected value means the answer is rejected. `scheduled` needs a readable date, and 01:00
  // at +01:00 is the same instant as midnight UTC; `deleted` and `kept` ignore the date, even a
  // broken one. `active` and `signed_out` are states the app reaches by itself and are not
  // accepted from the service.
  const struct {
    const char* body;
    std::optional<DeletionStatus> expected;
  } statuses[] = {
      {R"({"status":"scheduled","delete_at":"2027-01-31T01:00:00+01:00"})",
       DeletionStatus{DeletionState::scheduled, instant(kLater)}},
      {R"({"status":"scheduled"})", std::nullopt},
      {R"({"status":"scheduled","delete_at":"soon"})", std::nullopt},
      {R"({"status":"deleted"})", DeletionStatus{DeletionState::deleted, std::nullopt}},
      {R"({"status":"kept","delete_at":"no date"})", DeletionStatus{DeletionState::kept, std::nullopt}},
      {R"({"status":"active"})", std::nullopt},
      {R"({"status":"signed_out"})", std::nullopt},
      {R"({"status":1})", std::nullopt},
      {R"("deleted")", std::nullopt},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(account::parse_deletion_status(Json::parse(c.body)), c.expected);
  }
  // The address and a true boolean `can_wait` are required, so the string "true" is rejected. An
  // unreadable `scheduled` is milder and reads as no date.
  const struct {
    const char* body;
    std::optional<DeletionInfo> expected;
  } infos[] = {
      {R"({"email":"a@b.cd","can_wait":true,"wait_until":"2027-01-31T00:00:00Z","scheduled":"x"})",
       DeletionInfo{"a@b.cd", true, instant(kLater), std::nullopt}},
      {R"({"email":"a@b.cd","can_wait":"true"})", std::nullopt},
      {R"({"email":"a@b.cd"})", std::nullopt},
      {R"({"can_wait":false})", std::nullopt},
  };
  for (const auto& c : infos) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(account::parse_deletion_info(Json::parse(c.body)), c.expected);
  }
  // Missing dates are written as null, not left out, and a fraction is written with three digits,
  // so .5 becomes .500.
  EXPECT_EQ(records::to_json_text(DeletionStatus{DeletionState::active, std::nullopt}),
            R"({"status":"active","delete_at":null})");
  EXPECT_EQ(records::to_json_text(DeletionInfo{"a@b.cd", false, std::nullopt, instant("2027-01-31T00:00:00.5Z")}),
            R"({"email":"a@b.cd","can_wait":false,"wait_until":null,"scheduled":"2027-01-31T00:00:00.500Z"})");
}

// A note is recent while its age is below 30 days: one nanosecond less still counts, exactly 30
// days doesn't. A date in the future counts too, so a clock set back doesn't drop the note.
TEST_F(AccountDeletionTest, ANoteIsRecentForThirtyDaysAndOnlyForItsAddress) {
  using namespace std::chrono;
  sign_in();
  const struct {
    const char* name;
    std::string noted;
    nanoseconds ago;
    bool recent;
  } cases[] = {
      {"29 days 23 hours", kEmail, days(29) + hours(23), true},
      {"30 days less a nanosecond", kEmail, days(30) - nanoseconds(1), true},
      {"exactly 30 days", kEmail, days(30), false},
      {"dated in the future", kEmail, -hours(5), true},
      {"another address", "o@b.cd", hours(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record holds a single note, so each row replaces the one before.
    note(c.noted, c.ago);
    EXPECT_EQ(account::deletion_sent_recently(*account_, kEmail), c.recent);
  }
  // While the session is another address's, a note is recent for neither.
  note("o@b.cd", hours(1));
  EXPECT_FALSE(account::deletion_sent_recently(*account_, "o@b.cd"));
}

TEST_F(AccountDeletionTest, WithoutASessionAYoungNoteIsForgottenByTheCheck) {
  note(kEmail, std::chrono::days(10));
  // The view has no address of a session but still names the account whose deletion is pending.
  EXPECT_EQ(account::account_view(*account_), (account::AccountView{std::nullopt, kEmail}));
  // The same call without a note says not signed in; the note alone turns it into an unknown
  // deletion.
  EXPECT_EQ(account::get_account_deletion(*account_, std::nullopt).error(), session_gone());
  EXPECT_EQ(account::check_account_deletion(*account_).value(),
            (DeletionStatus{DeletionState::signed_out, std::nullopt}));
  EXPECT_EQ(load_account()->record(), AccountRecord{});
  EXPECT_EQ(account::check_account_deletion(*account_).error(), not_signed_in());
}

TEST_F(AccountDeletionTest, KeepAnsweredOtherThanKeptIsAnAnswerTheAppDoesNotKnow) {
  sign_in();
  // `deleted` is a status the app can read, but not one that answers a request to keep the
  // account, so it counts as a failure of the service.
  stand_in_.script({.path = "/functions/v1/billing", .body = R"({"status":"deleted"})"});
  EXPECT_EQ(account::keep_account(*account_, std::nullopt).error(),
            error::command_error_new(ErrorCode::network, ErrorDetail::service_failed,
                                     "delete_cancel: an answer the app does not know"));
  // `scheduled` without a date can't be read. After a deletion was sent, an unreadable answer is
  // no better than none, so the result is deletion_unknown and the note stays.
  stand_in_.script({.path = "/functions/v1/billing", .body = R"({"status":"scheduled"})"});
  EXPECT_EQ(account::delete_account(*account_, DeleteWhen::now).error(),
            error::command_error_new(ErrorCode::network, ErrorDetail::deletion_unknown,
                                     "The deletion's answer did not come: delete_account: an answer the app does not "
                                     "know"));
  EXPECT_TRUE(account_->record().deletion_sent);
}

} // namespace
} // namespace tessalytack::testing
