/*
 * Turns the account record into file text and back through its JSON form.
 */
#include "account/account_record.hpp"

#include "records/json_document.hpp"

namespace tessalytack::account {

std::string account_file_text(const AccountRecord& record) {
  // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw.
  return records::to_json(record).dump(2, ' ', false, records::Json::error_handler_t::replace) + "\n";
}

std::optional<AccountRecord> read_account_file_text(std::string_view text) {
  auto record = records::read_json_text<AccountRecord>(text, records::RepeatedKeys::as_record_says);
  if (!record)
    return std::nullopt;
  return std::move(*record);
}

} // namespace tessalytack::account
