/*
 * Keeps the signed-in session in the account file and in memory, gets it by emailed codes and
 * renews its access token when due. Changes to the record pass through change_account_record,
 * which saves first, then updates memory, then tells the listeners of a sign-in or sign-out.
 * Separate locks guard the record, the renewal, the hooks and the forgetting of an account.
 * Network calls run without the record lock, so their results are stored only after checking,
 * where it matters, that the session is still the same.
 */
#include "account/session.hpp"

#include "base/diag.hpp"
#include "library_state/state_files.hpp"
#include "shell/feedback.hpp"
#include "values/white_space.hpp"

#include <limits>
#include <utility>

namespace tessalytack::account {
namespace {

using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;

CommandError signed_out() {
  return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::signed_out, "Not signed in");
}

// An integer that fits a signed 64-bit number; a number with a fraction or an exponent is none.
std::optional<std::int64_t> whole_number(const Json& value) {
  // The library calls unsigned numbers integers too and parses 3600 as unsigned, so here only
  // negative or signed values pass. Unsigned ones are range-checked next: 9223372036854775808 is
  // one too many and gives none.
  if (value.is_number_integer() && !value.is_number_unsigned())
    return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return std::nullopt;
}

const std::string* text_member(const Json& object, std::string_view key) {
  if (!object.is_object())
    return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object())
    return nullptr;
  const auto found = object.find(key);
  return found != object.end() ? &*found : nullptr;
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

} // namespace

// Drops everything but the digits 0 to 9, so a pasted "123 456" or "123-456" becomes "123456";
// text without digits gives an empty code.
std::string code_digits(std::string_view text) {
  std::string digits;
  for (const char c : text)
    if (c >= '0' && c <= '9')
      digits += c;
  return digits;
}

Json verify_request_body(std::string_view email, std::string_view code) {
  return Json{{"email", std::string(values::trim_white_space(email))}, {"token", code_digits(code)}, {"type", "email"}};
}

std::optional<Session> parse_token_answer(const Json& body, UtcClockTime now) {
  Session session;
  // An absolute expiry is preferred. Otherwise expires_in is added to this device's clock: at
  // second 1000 with 3600 to go, the session expires at 4600. With neither as a whole number there
  // is no session.
  if (const Json* at = member(body, "expires_at"); at != nullptr && whole_number(*at)) {
    session.expires_at = *whole_number(*at);
  } else {
    const Json* in = member(body, "expires_in");
    const auto seconds = in != nullptr ? whole_number(*in) : std::nullopt;
    if (!seconds)
      return std::nullopt;
    const std::int64_t current = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    session.expires_at = current + *seconds;
  }
  const std::string* access = text_member(body, "access_token");
  const std::string* refresh = text_member(body, "refresh_token");
  if (access == nullptr || refresh == nullptr)
    return std::nullopt;
  session.access_token = *access;
  session.refresh_token = *refresh;
  const std::string* email = text_member(body, "email");
  // The address is looked for at the top level first, then inside "user". A session without one is
  // refused, since the account checks compare addresses.
  if (email == nullptr)
    if (const Json* user = member(body, "user"))
      email = text_member(*user, "email");
  if (email == nullptr)
    return std::nullopt;
  session.email = *email;
  return session;
}

std::shared_ptr<AccountState> AccountState::load(const std::filesystem::path& library_folder, ServiceClient client,
                                                 const Clock& clock) {
  auto state = std::make_shared<AccountState>(library_folder / kAccountFileName, std::move(client), clock);
  auto text = library_state::read_file_if_exists(state->file_);
  if (!text) {
    diag("Tessaly Tack: the account can't be read yet, it is read again before use: {}", text.error().describe());
    // An unreadable file is not the same as a missing one: the flag makes later calls read it
    // again, so that a change can't overwrite a session that is still on disk.
    state->read_again_ = true;
  } else if (*text) {
    // Text that is no valid account file counts as an empty record, which means signed out.
    state->record_ = read_account_file_text(**text).value_or(AccountRecord{});
  }
  return state;
}

// Call with the record lock held, as both callers do, because it replaces the record. On failure
// the flag stays set and the next call tries again.
std::expected<void, CommandError> AccountState::read_again_if_needed() {
  if (!read_again_)
    return {};
  auto text = library_state::read_file_if_exists(file_);
  if (!text)
    return std::unexpected(error::error_from_io(text.error()));
  record_ = *text ? read_account_file_text(**text).value_or(AccountRecord{}) : AccountRecord{};
  read_again_ = false;
  return {};
}

AccountRecord AccountState::record() {
  const std::lock_guard lock(record_lock_);
  // A failed read leaves the record in memory, which is what a look uses then.
  (void)read_again_if_needed();
  return record_;
}

std::optional<std::string> AccountState::current_session() {
  const AccountRecord now = record();
  if (!now.session)
    return std::nullopt;
  return now.session->email;
}

// The callback runs under the record lock, so it should only edit the record it is given and not
// call back into the state.
std::expected<void, CommandError>
AccountState::change_account_record(const std::function<void(AccountRecord&)>& change) {
  bool ended = false;
  bool began = false;
  {
    const std::lock_guard lock(record_lock_);
    if (auto read = read_again_if_needed(); !read)
      return read;
    // The change is made on a copy and written out before memory follows; if the read or the write
    // fails, the record in memory stays as it was.
    AccountRecord changed = record_;
    change(changed);
    if (auto written = library_state::write_file_atomically(file_, account_file_text(changed)); !written)
      return std::unexpected(error::error_from_io(written.error()));
    // From A to no session is an end; from none to A, or from A to B, is a beginning; new tokens
    // for the same address are neither. The two can't both be true.
    ended = record_.session && !changed.session;
    began = changed.session && (!record_.session || record_.session->email != changed.session->email);
    record_ = std::move(changed);
  }
  if (ended || began) {
    // The listeners are copied so that they run with neither the record lock nor the hooks lock
    // held, and may read the record or register others. Locks of the caller, such as the refresh
    // lock, are still held.
    std::vector<std::function<void()>> listeners;
    {
      const std::lock_guard lock(hooks_lock_);
      listeners = ended ? signed_out_listeners_ : signed_in_listeners_;
    }
    for (const auto& listener : listeners)
      listener();
  }
  return {};
}

std::expected<void, CommandError> AccountState::store_session(Session session) {
  return change_account_record([&](AccountRecord& record) { record.session = std::move(session); });
}

std::expected<void, CommandError> AccountState::request_sign_in_code(std::string_view email) const {
  // With create_user false, the service is asked not to open an account for an unknown address.
  const Json body{{"create_user", false}, {"email", std::string(email)}};
  const ServiceAnswer answer = TRY(client_.auth_request("otp", body));
  if (success(answer.status))
    return {};
  const std::string* word = text_member(answer.body, "error_code");
  // The error word may stand under either name; "error_code" wins when both are there.
  if (word == nullptr)
    word = text_member(answer.body, "code");
  const std::string_view code = word != nullptr ? std::string_view(*word) : std::string_view();
  if (code == "otp_disabled" || code == "user_not_found" || code == "signup_disabled" || answer.status == 422)
    return std::unexpected(
        error::command_error_new(ErrorCode::not_found, std::nullopt, "No account has this email address"));
  if (answer.status == 429 || code == "over_email_send_rate_limit")
    return std::unexpected(
        error::command_error_new(ErrorCode::network, ErrorDetail::too_many_messages, "Too many codes asked for"));
  return std::unexpected(answered_error("auth otp", answer.status));
}

std::expected<std::string, CommandError> AccountState::send_code_to_account() {
  const auto email = current_session();
  if (!email)
    return std::unexpected(signed_out());
  TRY(request_sign_in_code(*email));
  return *email;
}

std::expected<Session, CommandError> AccountState::verify_code_for_email(std::string_view email,
                                                                         std::string_view code) const {
  const ServiceAnswer answer = TRY(client_.auth_request("verify", verify_request_body(email, code)));
  // Must come before the test for 400 to 499, which would otherwise report too many tries as a
  // wrong code.
  if (answer.status == 429)
    return std::unexpected(
        error::command_error_new(ErrorCode::network, ErrorDetail::too_many_messages, "Too many codes tried"));
  if (answer.status >= 400 && answer.status <= 499)
    return std::unexpected(
        error::command_error_new(ErrorCode::invalid_request, ErrorDetail::wrong_code, "The code did not work"));
  // Only a success carries a session: a portal's or a proxy's page with a token-like body on
  // another status is no sign-in.
  if (!success(answer.status))
    return std::unexpected(answered_error("auth verify", answer.status));
  auto session = parse_token_answer(answer.body, clock_.utc_now());
  if (!session)
    return std::unexpected(answered_error("auth verify", answer.status));
  return std::move(*session);
}

std::expected<void, CommandError> AccountState::sign_in_with_code(std::string_view email, std::string_view code) {
  Session session = TRY(verify_code_for_email(email, code));
  // Never between an account check's decision to forget and the forgetting.
  const std::lock_guard forgetting(forget_lock_);
  // The forget lock stays held while the sign-in listeners run, so a listener must not take it.
  return store_session(std::move(session));
}

std::expected<std::string, CommandError> AccountState::verify_sign_in_code_request(std::string_view code) {
  const auto email = current_session();
  if (!email)
    return std::unexpected(signed_out());
  Session session = TRY(verify_code_for_email(*email, code));
  // Copied out first, because the next line moves the session away.
  std::string token = session.access_token;
  TRY(store_session(std::move(session)));
  return token;
}

std::int64_t AccountState::now_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_.utc_now().time_since_epoch()).count();
}

std::expected<std::optional<std::string>, CommandError> AccountState::refresh_session(Renewal renewal) {
  // One renewal at a time. The record is read after the lock is taken, so a caller that waited
  // sees the session just renewed and need not send a used refresh token again.
  const std::lock_guard renewing(refresh_lock_);
  const AccountRecord now = record();
  if (!now.session)
    return std::nullopt;
  // The stored token is used only while more than kRenewalMargin seconds remain; at exactly the
  // margin it is renewed.
  if (renewal == Renewal::when_due && now_seconds() < now.session->expires_at - kRenewalMargin)
    return now.session->access_token;
  return renew(*now.session);
}

// Gives the new token, or nullopt when the session was refused or replaced, or an error when
// nothing could be learned and the session stays.
std::expected<std::optional<std::string>, CommandError> AccountState::renew(const Session& stored) {
  const std::string sent = stored.refresh_token;
  const ServiceAnswer answer =
      TRY(client_.auth_request("token?grant_type=refresh_token", Json{{"refresh_token", sent}}));
  // The refresh token identifies the session the request was made for; comparing addresses would
  // miss a new sign-in to the same account.
  const auto same_session = [&sent](const AccountRecord& record) {
    return record.session && record.session->refresh_token == sent;
  };
  if (success(answer.status)) {
    auto renewed = parse_token_answer(answer.body, clock_.utc_now());
    if (!renewed)
      return std::unexpected(answered_error("auth refresh", answer.status));
    bool taken = false;
    TRY(change_account_record([&](AccountRecord& record) {
      // A sign-in, a code check or a sign-out since the request wins over this answer.
      if (same_session(record)) {
        record.session = *renewed;
        taken = true;
      }
    }));
    // The session changed during the request, so the renewed tokens were not stored and must not
    // be handed out.
    if (!taken)
      return std::nullopt;
    return renewed->access_token;
  }
  // Only the service's own refusal of the token ends the session: a portal's 403 or a proxy's
  // 404 says nothing about it.
  if (answer.status == 400 || answer.status == 401) {
    TRY(change_account_record([&](AccountRecord& record) {
      // Ends only the session that was refused; the rest of the record, the deletion note
      // included, stays for check_account_deletion.
      if (same_session(record))
        record.session.reset();
    }));
    return std::nullopt;
  }
  return std::unexpected(answered_error("auth refresh", answer.status));
}

std::expected<void, CommandError> AccountState::sign_out_session() {
  const AccountRecord now = record();
  // Sent before the forget lock is taken, so a slow service does not hold up a sign-in.
  if (now.session)
    client_.sign_out_request(now.session->access_token);
  const std::lock_guard forgetting(forget_lock_);
  // Clears the whole record, with the deletion note and the planned date, whatever the service
  // answered.
  return change_account_record([](AccountRecord& record) { record = AccountRecord{}; });
}

void AccountState::when_signed_out(std::function<void()> listener) {
  const std::lock_guard lock(hooks_lock_);
  signed_out_listeners_.push_back(std::move(listener));
}

void AccountState::when_signed_in(std::function<void()> listener) {
  const std::lock_guard lock(hooks_lock_);
  signed_in_listeners_.push_back(std::move(listener));
}

// There is one such function at a time; a later call replaces the earlier.
void AccountState::turn_sync_off_with(SyncOff off) {
  const std::lock_guard lock(hooks_lock_);
  sync_off_ = std::move(off);
}

std::expected<void, CommandError> AccountState::turn_sync_off() const {
  SyncOff off;
  {
    const std::lock_guard lock(hooks_lock_);
    // Copied so that it runs without the hooks lock. If none was set, there is nothing to turn off
    // and the call succeeds.
    off = sync_off_;
  }
  return off ? off() : std::expected<void, CommandError>{};
}

} // namespace tessalytack::account
