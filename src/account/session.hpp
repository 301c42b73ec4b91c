// The person's account on this device: the session signed in by an e-mailed code, kept in
// "account.json" beside the library file and renewed shortly before its access token expires,
// the sign-out, and the one way the account record changes. One state for the whole run; every
// operation may wait on the service and so runs on a task thread, never an io thread.
#pragma once

#include "account/account_record.hpp"
#include "account/service_client.hpp"
#include "base/clock.hpp"
#include "base/try.hpp"
#include "error/command_error.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::account {

inline constexpr std::string_view kAccountFileName = "account.json";

// The white space-trimmed address and the code's digits as the service is asked to check them.
[[nodiscard]] Json verify_request_body(std::string_view email, std::string_view code);
// The ASCII digits of the text, in their order.
[[nodiscard]] std::string code_digits(std::string_view text);
// The session of a token answer; none when a member is missing or of another type. `now` fills
// in the expiry from `expires_in`.
[[nodiscard]] std::optional<Session> parse_token_answer(const Json& body, UtcClockTime now);

// Whether a renewal is asked for only when the token is due, or whatever time it has left.
enum class Renewal : std::uint8_t { when_due, forced };

class AccountState {
public:
  // The access token is renewed from this long before it expires.
  static constexpr std::int64_t kRenewalMargin = 60;

  // Reads "account.json" in the library's folder. A file that cannot be read is read again before
  // its first use (with one line on standard error); one that does not parse counts as nobody
  // signed in.
  [[nodiscard]] static std::shared_ptr<AccountState> load(const std::filesystem::path& library_folder,
                                                          ServiceClient client, const Clock& clock);

  AccountState(std::filesystem::path file, ServiceClient client, const Clock& clock)
      : file_(std::move(file)), client_(std::move(client)), clock_(clock) {}
  AccountState(const AccountState&) = delete;
  AccountState& operator=(const AccountState&) = delete;

  // Asks the service to e-mail a sign-in code to the address as given.
  [[nodiscard]] std::expected<void, error::CommandError> request_sign_in_code(std::string_view email) const;
  // The same for the signed-in address, which it answers.
  [[nodiscard]] std::expected<std::string, error::CommandError> send_code_to_account();
  // Checks the code with the service and answers the new session; stores nothing.
  [[nodiscard]] std::expected<Session, error::CommandError> verify_code_for_email(std::string_view email,
                                                                                  std::string_view code) const;
  // Checks the code and makes its session the stored one.
  [[nodiscard]] std::expected<void, error::CommandError> sign_in_with_code(std::string_view email,
                                                                           std::string_view code);
  // Checks a code sent to the signed-in address, stores the renewed session and answers its
  // access token.
  [[nodiscard]] std::expected<std::string, error::CommandError> verify_sign_in_code_request(std::string_view code);
  // A valid access token, renewed when due or when forced; none when nobody is signed in, the
  // service refused the refresh token, or the session changed while the renewal ran.
  [[nodiscard]] std::expected<std::optional<std::string>, error::CommandError> refresh_session(Renewal renewal);
  // The signed-in address.
  [[nodiscard]] std::optional<std::string> current_session();
  // The record as it stands (read again first when it could not be read at start-up).
  [[nodiscard]] AccountRecord record();
  // Applies the change to a copy, writes the copy whole and only then keeps it.
  [[nodiscard]] std::expected<void, error::CommandError>
  change_account_record(const std::function<void(AccountRecord&)>& change);
  [[nodiscard]] std::expected<void, error::CommandError> store_session(Session session);
  // Tells the service (when signed in) and forgets the session and the deletion members.
  [[nodiscard]] std::expected<void, error::CommandError> sign_out_session();

  // Held while the account is forgotten, so a sign-in never lands between a decision to forget
  // and the forgetting.
  [[nodiscard]] std::mutex& forget_lock() { return forget_lock_; }

  // Called, outside every lock of this state, each time a change leaves no session where there
  // was one: whatever runs with the session (the sync client) stops.
  void when_signed_out(std::function<void()> listener);
  // Called, outside every lock of this state, each time a change leaves a session where there
  // was none or another address's: whatever waits for a session (the sync client) starts.
  void when_signed_in(std::function<void()> listener);
  // How sync is turned off after the account was deleted; nothing to do until sync sets it.
  using SyncOff = std::function<std::expected<void, error::CommandError>()>;
  void turn_sync_off_with(SyncOff off);
  [[nodiscard]] std::expected<void, error::CommandError> turn_sync_off() const;

  [[nodiscard]] const ServiceClient& client() const { return client_; }
  [[nodiscard]] const Clock& clock() const { return clock_; }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

private:
  // Reads the file again when the start-up read failed; under the record lock.
  [[nodiscard]] std::expected<void, error::CommandError> read_again_if_needed();
  [[nodiscard]] std::int64_t now_seconds() const;
  [[nodiscard]] std::expected<std::optional<std::string>, error::CommandError> renew(const Session& stored);

  std::filesystem::path file_;
  ServiceClient client_;
  const Clock& clock_;
  std::mutex record_lock_;
  AccountRecord record_{};  // guarded by record_lock_
  bool read_again_ = false; // guarded by record_lock_
  std::mutex refresh_lock_;
  std::mutex forget_lock_;
  mutable std::mutex hooks_lock_;
  std::vector<std::function<void()>> signed_out_listeners_{}; // guarded by hooks_lock_
  std::vector<std::function<void()>> signed_in_listeners_{};  // guarded by hooks_lock_
  SyncOff sync_off_{};                                        // guarded by hooks_lock_
};

} // namespace tessalytack::account
