// The account record kept in "account.json" beside the library file: the signed-in session, the
// deletion time last learned for it and the note of a deletion sent from here. Plain values with
// their JSON forms; any thread.
#pragma once

#include "records/destination_records.hpp"
#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::account {

// One signed-in account.
struct Session {
  std::string access_token{};
  std::string refresh_token{};
  // When the access token expires: Unix time in whole seconds.
  std::int64_t expires_at = 0;
  // The account's address as the service reports it.
  std::string email{};
  bool operator==(const Session&) const = default;
};

constexpr auto json_form(std::type_identity<Session>) {
  using S = Session;
  return records::record<S>("Session", records::field("access_token", &S::access_token),
                            records::field("refresh_token", &S::refresh_token),
                            records::field("expires_at", &S::expires_at), records::field("email", &S::email))
      .refusing_repeated_keys();
}

// A deletion request that left this device for the account of `email`, at `at`.
struct SentDeletion {
  std::string email{};
  records::Instant at{};
  bool operator==(const SentDeletion&) const = default;
};

constexpr auto json_form(std::type_identity<SentDeletion>) {
  using S = SentDeletion;
  return records::record<S>("SentDeletion", records::field("email", &S::email), records::field("at", &S::at));
}

struct AccountRecord {
  std::optional<Session> session{};
  std::optional<records::Instant> delete_at{};
  std::optional<SentDeletion> deletion_sent{};
  bool operator==(const AccountRecord&) const = default;
};

constexpr auto json_form(std::type_identity<AccountRecord>) {
  using R = AccountRecord;
  using records::Rule;
  return records::record<R>("AccountRecord", records::field("session", &R::session, Rule::defaulted),
                            records::field("delete_at", &R::delete_at, Rule::defaulted),
                            records::field("deletion_sent", &R::deletion_sent, Rule::defaulted));
}

// The file's text: indented by two blanks, every member written.
[[nodiscard]] std::string account_file_text(const AccountRecord& record);

// The record of the file's text; none when it does not read as one.
[[nodiscard]] std::optional<AccountRecord> read_account_file_text(std::string_view text);

} // namespace tessalytack::account
