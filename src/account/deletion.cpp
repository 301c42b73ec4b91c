/*
 * Asks for, cancels and follows the deletion of the account, through POSTs to the hosted account
 * function and changes to the saved account record. The commands first get an address and a token,
 * send an action, turn the answer into a typed result and then bring the record up to date. They
 * share the record's deletion_sent note, which is written before a deletion goes out: while it is
 * young, a session that stops working can be read as the deletion's result. Forgetting the account
 * happens under the state's forget lock.
 */
#include "account/deletion.hpp"

#include "base/diag.hpp"
#include "values/rfc3339.hpp"

#include <fmt/format.h>

namespace tessalytack::account {
namespace {

using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;

// Both the message of the refusal and its mark: is_no_later_time compares the text, since this
// refusal has no detail of its own.
constexpr std::string_view kNoLaterTime = "The service offers no later time to delete the account";
constexpr std::string_view kSessionGone = "The session no longer works after a deletion was sent";
constexpr std::string_view kNotAnswered = "The deletion's answer did not come: ";

CommandError signed_out() {
  return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::signed_out, "Not signed in");
}

CommandError deletion_unknown(std::string_view message) {
  return error::command_error_new(ErrorCode::network, ErrorDetail::deletion_unknown, message);
}

CommandError unknown_answer(std::string_view action) {
  return error::command_error_new(ErrorCode::network, ErrorDetail::service_failed,
                                  fmt::format("{}: an answer the app does not know", action));
}

// The pointer leads into `body` and is good only while that value lives unchanged; a body that is
// no object, null included, has no members.
const Json* member(const Json& body, std::string_view key) {
  if (!body.is_object())
    return nullptr;
  const auto found = body.find(key);
  return found != body.end() ? &*found : nullptr;
}

// A date-time member; a text that does not parse, or none, is absent.
std::optional<records::Instant> date_time(const Json& body, std::string_view key) {
  const Json* value = member(body, key);
  if (value == nullptr || !value->is_string())
    return std::nullopt;
  const auto at = values::parse_rfc3339(value->get<std::string>());
  if (!at)
    return std::nullopt;
  return records::Instant{*at};
}

values::UtcTime now_of(const AccountState& state) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(state.clock().utc_now());
}

// A note dated in the future counts as young.
bool young(const AccountState& state, const SentDeletion& note) {
  // The age must be below 2,592,000 seconds, which is 30 days: a note 29 days old is young, one
  // exactly 30 days old is not.
  return now_of(state) - note.at.at < kSentDeletionWindow;
}

Json action(std::string_view name) { return Json{{"action", std::string(name)}}; }

} // namespace

// The address and can_wait are required with their exact types, which are tested before get()
// because it throws on a mismatch. Each date may be missing without spoiling the answer.
std::optional<DeletionInfo> parse_deletion_info(const Json& body) {
  const Json* email = member(body, "email");
  const Json* can_wait = member(body, "can_wait");
  if (email == nullptr || !email->is_string() || can_wait == nullptr || !can_wait->is_boolean())
    return std::nullopt;
  return DeletionInfo{.email = email->get<std::string>(),
                      .can_wait = can_wait->get<bool>(),
                      .wait_until = date_time(body, "wait_until"),
                      .scheduled = date_time(body, "scheduled")};
}

std::optional<DeletionStatus> parse_deletion_status(const Json& body) {
  const Json* status = member(body, "status");
  if (status == nullptr || !status->is_string())
    return std::nullopt;
  // A reference into `body`, not a copy, so it must not outlive it.
  const std::string& word = status->get_ref<const std::string&>();
  const auto at = date_time(body, "delete_at");
  if (word == "deleted")
    return DeletionStatus{DeletionState::deleted, at};
  if (word == "kept")
    return DeletionStatus{DeletionState::kept, at};
  // A schedule without a readable date is no valid answer and falls through to nullopt, as do the
  // words "active" and "signed_out", which are states this program sets itself.
  if (word == "scheduled" && at)
    return DeletionStatus{DeletionState::scheduled, at};
  return std::nullopt;
}

CommandError deletion_error(long status, const Json& body) {
  const Json* value = member(body, "error");
  const std::string word = value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  // Tested before the other words, so a 401 means signed out whatever its body says. A body
  // without a text "error" gives an empty word and ends at the general failure below.
  if (status == 401 || word == "session")
    return signed_out();
  if (word == "fresh")
    return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::fresh_sign_in,
                                    "The sign-in is too old to delete the account");
  if (word == "review")
    return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::review_account,
                                    "The review account is not deleted");
  if (word == "when")
    return error::command_error_new(ErrorCode::invalid_request, std::nullopt, kNoLaterTime);
  return error::command_error_new(ErrorCode::network, ErrorDetail::service_failed,
                                  fmt::format("billing answered {}", status));
}

bool is_no_later_time(const CommandError& error) {
  return error.code == ErrorCode::invalid_request && !error.detail && error.message == kNoLaterTime;
}

std::expected<Json, CommandError> call_deletion_function(const AccountState& state, const Json& body,
                                                         std::string_view access_token,
                                                         std::optional<std::chrono::milliseconds> time_out) {
  // A failed exchange returns here with its own detail, no_connection or service_failed;
  // delete_account needs that difference to tell whether the deletion may have been carried out.
  ServiceAnswer answer = TRY(state.client().call_account_function(body, access_token, time_out));
  if (answer.status >= 200 && answer.status <= 299)
    return std::move(answer.body);
  return std::unexpected(deletion_error(answer.status, answer.body));
}

// Replaces the earlier note, if there is one. A failed save doesn't stop the caller, so a deletion
// is still sent when its note could not be stored.
void note_deletion_sent(AccountState& state, const std::optional<std::string>& email) {
  std::optional<SentDeletion> note;
  if (email)
    note = SentDeletion{.email = *email, .at = records::Instant{now_of(state)}};
  auto changed = state.change_account_record([&note](AccountRecord& record) { record.deletion_sent = note; });
  if (!changed)
    diag("The deletion's send could not be noted: {}", changed.error().message);
}

bool deletion_sent_recently(AccountState& state, std::string_view email) {
  const AccountRecord record = state.record();
  if (!record.deletion_sent || !young(state, *record.deletion_sent))
    return false;
  const std::string& noted = record.deletion_sent->email;
  // The note must be for the address asked about, and a stored session must not belong to someone
  // else. With a note for A, a session of A or no session passes, while a session of B fails.
  return (!record.session || record.session->email == noted) && email == noted;
}

// Changes only a signed_out error, and only when a young note explains it; other errors pass
// through as they came.
CommandError deletion_sent_error(AccountState& state, std::string_view email, CommandError error) {
  if (error.detail == ErrorDetail::signed_out && deletion_sent_recently(state, email))
    return deletion_unknown(kSessionGone);
  return error;
}

std::expected<void, CommandError> set_delete_at(AccountState& state, std::string_view email,
                                                std::optional<records::Instant> at) {
  // The address is compared inside the change, under the record's lock, so a date learned for one
  // account can't land on another that signed in during the request. With no match the call still
  // succeeds and the date stays as it was.
  return state.change_account_record([&](AccountRecord& record) {
    if (record.session && record.session->email == email)
      record.delete_at = at;
  });
}

Forgotten forget_account(AccountState& state, std::string_view email, WithoutSession without) {
  Forgotten forgotten;
  auto changed = state.change_account_record([&](AccountRecord& record) {
    // A stored session decides by its address alone; `without` counts only when there is none. The
    // result stays false if the record can't be read, because the change then never runs.
    forgotten.matched = record.session ? record.session->email == email : without == WithoutSession::forget;
    if (forgotten.matched)
      record = AccountRecord{};
  });
  // The save failed, so the old record is still in memory and on disk, even where `matched` is
  // true.
  if (!changed)
    forgotten.failure = changed.error();
  return forgotten;
}

std::expected<std::pair<std::string, std::string>, CommandError>
deletion_session(AccountState& state, const std::optional<std::string>& code) {
  const auto email = state.current_session();
  if (!email) {
    // Without a session, a young note means the sign-out may come from the deletion, so the person
    // is told that its outcome is unknown.
    const AccountRecord record = state.record();
    if (record.deletion_sent && young(state, *record.deletion_sent))
      return std::unexpected(deletion_unknown(kSessionGone));
    return std::unexpected(signed_out());
  }
  // A code makes a new sign-in and stores it, which is the way past a refusal that the sign-in is
  // too old.
  if (code) {
    std::string token = TRY(state.verify_sign_in_code_request(*code));
    return std::pair{*email, std::move(token)};
  }
  auto token = TRY(state.refresh_session(Renewal::when_due));
  // No token means the session ended or was replaced during the renewal; the note decides which
  // error that becomes.
  if (!token)
    return std::unexpected(deletion_sent_error(state, *email, signed_out()));
  return std::pair{*email, std::move(*token)};
}

AccountView account_view(AccountState& state) {
  // One copy of the record serves both members, so they can't come from two different moments.
  const AccountRecord record = state.record();
  AccountView view;
  if (record.session)
    view.email = record.session->email;
  if (record.deletion_sent && young(state, *record.deletion_sent))
    view.deletion_pending = record.deletion_sent->email;
  return view;
}

std::expected<DeletionStatus, CommandError> check_account_deletion(AccountState& state) {
  const AccountRecord record = state.record();
  std::string address;
  if (record.session)
    address = record.session->email;
  else if (record.deletion_sent && young(state, *record.deletion_sent))
    address = record.deletion_sent->email;
  else
    return std::unexpected(signed_out());

  // Allows one retry: a first 401 sets it and the next round renews the token even if it is not
  // due; a second 401 ends the check as unknown.
  bool forced = false;
  while (state.current_session()) {
    const auto token = TRY(state.refresh_session(forced ? Renewal::forced : Renewal::when_due));
    if (!token)
      break;
    // Another account may have signed in while the token was renewed, and its answer must not be
    // taken for this address. An empty session also compares unequal.
    if (state.current_session() != address)
      return std::unexpected(signed_out());
    const ServiceAnswer answer = TRY(state.client().call_account_function(action("delete_info"), *token, std::nullopt));
    if (answer.status == 401) {
      if (forced)
        return std::unexpected(deletion_unknown("The session was refused after a refresh"));
      forced = true;
      continue;
    }
    if (answer.status >= 200 && answer.status <= 299) {
      const auto info = parse_deletion_info(answer.body);
      if (!info)
        return std::unexpected(unknown_answer("delete_info"));
      // The service still describes the account, so no deletion has taken effect and the note is
      // cleared.
      note_deletion_sent(state, std::nullopt);
      TRY(set_delete_at(state, address, info->scheduled));
      if (info->scheduled)
        return DeletionStatus{DeletionState::scheduled, info->scheduled};
      return DeletionStatus{DeletionState::active, std::nullopt};
    }
    CommandError refused = deletion_error(answer.status, answer.body);
    // These refusals concern an account that still exists, so the check succeeds with `active` and
    // the note goes too.
    if (refused.detail == ErrorDetail::fresh_sign_in || refused.detail == ErrorDetail::review_account) {
      note_deletion_sent(state, std::nullopt);
      return DeletionStatus{DeletionState::active, std::nullopt};
    }
    return std::unexpected(std::move(refused));
  }

  // No session: the deletion sent from here most likely took effect. The forget lock keeps a
  // sign-in from landing between this decision and the forgetting.
  const std::lock_guard forgetting(state.forget_lock());
  // Read again under the lock, since the session or the note may have changed during the requests
  // above.
  if (!deletion_sent_recently(state, address))
    return std::unexpected(signed_out());
  // A refused renewal has usually removed the session by now, leaving only the note, so the record
  // must be forgotten without a session as well.
  Forgotten forgotten = forget_account(state, address, WithoutSession::forget);
  if (forgotten.failure)
    return std::unexpected(std::move(*forgotten.failure));
  return DeletionStatus{DeletionState::signed_out, std::nullopt};
}

std::expected<DeletionInfo, CommandError> get_account_deletion(AccountState& state,
                                                               const std::optional<std::string>& code) {
  const auto [address, token] = TRY(deletion_session(state, code));
  auto body = call_deletion_function(state, action("delete_info"), token, std::nullopt);
  if (!body)
    return std::unexpected(deletion_sent_error(state, address, std::move(body.error())));
  auto info = parse_deletion_info(*body);
  if (!info)
    return std::unexpected(unknown_answer("delete_info"));
  note_deletion_sent(state, std::nullopt);
  // Stores the date the service gave, or removes an old one when nothing is scheduled.
  TRY(set_delete_at(state, address, info->scheduled));
  return std::move(*info);
}

std::expected<DeletionStatus, CommandError> keep_account(AccountState& state, const std::optional<std::string>& code) {
  const auto [address, token] = TRY(deletion_session(state, code));
  const Json body = TRY(call_deletion_function(state, action("delete_cancel"), token, std::nullopt));
  const auto status = parse_deletion_status(body);
  // Only "kept" confirms the cancelling; after any other answer the stored date stays, because the
  // deletion may still be coming.
  if (!status || status->status != DeletionState::kept)
    return std::unexpected(unknown_answer("delete_cancel"));
  TRY(set_delete_at(state, address, std::nullopt));
  return *status;
}

std::expected<DeletionStatus, CommandError> delete_account(AccountState& state, DeleteWhen when,
                                                           std::chrono::milliseconds time_out) {
  const auto [address, token] = TRY(deletion_session(state, std::nullopt));
  // Must be read before the next line writes a new note, or this attempt would count as an earlier
  // one.
  const bool sent_before = deletion_sent_recently(state, address);
  // Written before the request, so that a lost answer or a program that ends midway still leaves a
  // trace for check_account_deletion.
  note_deletion_sent(state, address);
  const Json request{{"action", "delete_account"}, {"when", when == DeleteWhen::now ? "now" : "period_end"}};
  auto body = call_deletion_function(state, request, token, time_out);
  if (!body) {
    CommandError& failed = body.error();
    if (failed.detail == ErrorDetail::signed_out && sent_before)
      return std::unexpected(deletion_unknown(kSessionGone));
    // Failures that show this request deleted nothing. service_failed is not among them: a
    // time-out or a cut-off answer can follow a deletion that did go through, so the note stays
    // and the outcome is reported as unknown.
    const bool nothing_deleted = failed.detail == ErrorDetail::no_connection ||
                                 failed.detail == ErrorDetail::signed_out ||
                                 failed.detail == ErrorDetail::fresh_sign_in ||
                                 failed.detail == ErrorDetail::review_account || is_no_later_time(failed);
    if (nothing_deleted) {
      note_deletion_sent(state, std::nullopt);
      return std::unexpected(std::move(failed));
    }
    return std::unexpected(deletion_unknown(std::string(kNotAnswered) + failed.message));
  }
  const auto status = parse_deletion_status(*body);
  // "kept" does not answer a deletion, so it is treated like an unreadable body: the note stays
  // and the outcome is unknown.
  if (!status || status->status == DeletionState::kept)
    return std::unexpected(deletion_unknown(std::string(kNotAnswered) + unknown_answer("delete_account").message));
  if (status->status == DeletionState::scheduled) {
    // The account lives on until the date, so the session is kept and only the note is cleared.
    note_deletion_sent(state, std::nullopt);
    TRY(set_delete_at(state, address, status->delete_at));
    return *status;
  }
  // Deleted: forget it here and stop syncing it, unless another account signed in meanwhile.
  const std::lock_guard forgetting(state.forget_lock());
  // With `keep`, a record without a session is left alone, and so is that of another account.
  const Forgotten forgotten = forget_account(state, address, WithoutSession::keep);
  if (forgotten.failure)
    diag("The deleted account could not be forgotten here: {}", forgotten.failure->message);
  // `matched` is set before the save, so sync is turned off even when the record could not be
  // written. Neither failure changes the result, because the service has already deleted the
  // account.
  if (forgotten.matched)
    if (auto off = state.turn_sync_off(); !off)
      diag("Sync could not be turned off after the account was deleted: {}", off.error().message);
  return DeletionStatus{DeletionState::deleted, std::nullopt};
}

} // namespace tessalytack::account
