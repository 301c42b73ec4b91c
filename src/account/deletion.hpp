// Deleting the account: the records exchanged with the hosted account function and the page,
// the refusals of the function, the note of a deletion sent from this device, and the five
// deletion commands' work. Every operation may wait on the service: task threads only.
#pragma once

#include "account/session.hpp"
#include "records/destination_records.hpp"
#include "records/json_form.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessalytack::account {

// A note younger than this makes a session that stops working the likely result of the deletion.
inline constexpr std::chrono::seconds kSentDeletionWindow{2'592'000};
// The deletion itself may take this long; the other calls keep the client's 15 seconds.
inline constexpr std::chrono::seconds kDeletionTimeout{60};

enum class DeleteWhen : std::uint8_t { now, period_end };

constexpr auto json_form(std::type_identity<DeleteWhen>) {
  return records::enumeration<DeleteWhen>("now", "period_end");
}

struct DeletionInfo {
  std::string email{};
  bool can_wait = false;
  std::optional<records::Instant> wait_until{};
  std::optional<records::Instant> scheduled{};
  bool operator==(const DeletionInfo&) const = default;
};

constexpr auto json_form(std::type_identity<DeletionInfo>) {
  using D = DeletionInfo;
  return records::record<D>("DeletionInfo", records::field("email", &D::email),
                            records::field("can_wait", &D::can_wait), records::field("wait_until", &D::wait_until),
                            records::field("scheduled", &D::scheduled));
}

enum class DeletionState : std::uint8_t { deleted, scheduled, kept, active, signed_out };

constexpr auto json_form(std::type_identity<DeletionState>) {
  return records::enumeration<DeletionState>("deleted", "scheduled", "kept", "active", "signed_out");
}

struct DeletionStatus {
  DeletionState status = DeletionState::active;
  std::optional<records::Instant> delete_at{};
  bool operator==(const DeletionStatus&) const = default;
};

constexpr auto json_form(std::type_identity<DeletionStatus>) {
  using D = DeletionStatus;
  return records::record<D>("DeletionStatus", records::field("status", &D::status),
                            records::field("delete_at", &D::delete_at));
}

// What the page knows of the account: the signed-in address, and the address of an account
// whose deletion was sent from here without an answer (within the window).
struct AccountView {
  std::optional<std::string> email{};
  std::optional<std::string> deletion_pending{};
  bool operator==(const AccountView&) const = default;
};

constexpr auto json_form(std::type_identity<AccountView>) {
  using V = AccountView;
  return records::record<V>("AccountView", records::field("email", &V::email),
                            records::field("deletion_pending", &V::deletion_pending));
}

// ---- Answers and refusals of the account function ----

[[nodiscard]] std::optional<DeletionInfo> parse_deletion_info(const Json& body);
[[nodiscard]] std::optional<DeletionStatus> parse_deletion_status(const Json& body);
// The refusal of a status outside 200 to 299, by the body's word "error".
[[nodiscard]] error::CommandError deletion_error(long status, const Json& body);
// The refusal of "period_end" when the service offers no later time: nothing was deleted.
[[nodiscard]] bool is_no_later_time(const error::CommandError& error);
// The body of a 2xx answer, else the refusal or the failed exchange.
[[nodiscard]] std::expected<Json, error::CommandError>
call_deletion_function(const AccountState& state, const Json& body, std::string_view access_token,
                       std::optional<std::chrono::milliseconds> time_out);

// ---- The deletion's members of the account record ----

// Notes a deletion sent now for the address, or clears the note; a failed save is only told on
// standard error.
void note_deletion_sent(AccountState& state, const std::optional<std::string>& email);
[[nodiscard]] bool deletion_sent_recently(AccountState& state, std::string_view email);
[[nodiscard]] error::CommandError deletion_sent_error(AccountState& state, std::string_view email,
                                                      error::CommandError error);
[[nodiscard]] std::expected<void, error::CommandError> set_delete_at(AccountState& state, std::string_view email,
                                                                     std::optional<records::Instant> at);
struct Forgotten {
  // The stored session was that account's (or none was, when asked to forget then too).
  bool matched = false;
  std::optional<error::CommandError> failure{};
};
// Whether the account is forgotten also when no session is stored at all.
enum class WithoutSession : std::uint8_t { keep, forget };
// The caller holds the state's forget lock.
[[nodiscard]] Forgotten forget_account(AccountState& state, std::string_view email, WithoutSession without);

// The signed-in address and a fresh access token, renewed by the code when one is given.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, error::CommandError>
deletion_session(AccountState& state, const std::optional<std::string>& code);

// ---- The commands' work ----

[[nodiscard]] AccountView account_view(AccountState& state);
[[nodiscard]] std::expected<DeletionStatus, error::CommandError> check_account_deletion(AccountState& state);
[[nodiscard]] std::expected<DeletionInfo, error::CommandError>
get_account_deletion(AccountState& state, const std::optional<std::string>& code);
[[nodiscard]] std::expected<DeletionStatus, error::CommandError> keep_account(AccountState& state,
                                                                              const std::optional<std::string>& code);
// `time_out` bounds the deletion's own request.
[[nodiscard]] std::expected<DeletionStatus, error::CommandError>
delete_account(AccountState& state, DeleteWhen when, std::chrono::milliseconds time_out = kDeletionTimeout);

} // namespace tessalytack::account
