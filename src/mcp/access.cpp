/*
 * Keeps four rows in the settings store: the current level, the last level other than off, and the
 * name and time of the last client. Reads go through stored and stored_level, which turn trouble
 * into an absent value, and each reader then picks its own fallback.
 */
#include "mcp/access.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library_db/settings.hpp"
#include "values/rfc3339.hpp"

namespace tessalytack::mcp {
namespace {

constexpr std::string_view kAccessKey = "mcp_access";
constexpr std::string_view kModeKey = "mcp_mode";
constexpr std::string_view kLastClientKey = "mcp_last_client";
constexpr std::string_view kLastAtKey = "mcp_last_at";

// A failed read and a missing row look the same to the callers: no value.
std::optional<std::string> stored(db::Connection& connection, std::string_view key) {
  auto value = library_db::read_setting(connection, key);
  if (!value)
    return std::nullopt;
  return std::move(*value);
}

std::optional<records::Access> stored_level(db::Connection& connection, std::string_view key) {
  const auto text = stored(connection, key);
  return text ? records::access_named(*text) : std::nullopt;
}

} // namespace

records::Access read_mcp_access(db::Connection& connection) {
  return stored_level(connection, kAccessKey).value_or(records::Access::off);
}

records::McpStatus read_mcp_settings(db::Connection& connection) {
  records::McpStatus status;
  status.access = read_mcp_access(connection);
  const auto mode = stored_level(connection, kModeKey);
  // The mode is never off: a missing, unknown or "off" value becomes read.
  status.mode = mode && *mode != records::Access::off ? *mode : records::Access::read;
  status.last_client = stored(connection, kLastClientKey);
  if (status.last_client && status.last_client->empty())
    status.last_client.reset();
  status.last_at = stored(connection, kLastAtKey);
  return status;
}

std::expected<void, db::DbError> store_mcp_access(db::Connection& connection, records::Access access) {
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  const std::string_view word = records::access_word(access);
  TRY(library_db::write_setting(connection, kAccessKey, word));
  // Switching off leaves the mode row alone: after read and then off, the access is off while the
  // mode still says read.
  if (access != records::Access::off)
    TRY(library_db::write_setting(connection, kModeKey, word));
  return transaction.commit();
}

bool record_last_client(db::Connection& connection, std::string_view client, values::UtcTime now) {
  const auto last_client = stored(connection, kLastClientKey);
  const bool same = last_client && *last_client == client;
  bool recent = false;
  // A stored time ahead of `now`, as after the clock was set back, doesn't count as recent; its
  // negative difference would otherwise pass for less than the window and hold back the record.
  // Skipped calls don't move the stored time: calls at 0, 30 and 60 seconds write at 0 and 60.
  if (const auto last_text = stored(connection, kLastAtKey))
    if (const auto last = values::parse_rfc3339(*last_text))
      recent = *last <= now && now - *last < kClientRecordWindow;
  if (same && recent)
    return false;
  // Both rows in one statement, so the name and its time never disagree.
  const auto wrote = db::execute(connection,
                                 "INSERT INTO app_settings (key,value) VALUES (?1,?2),(?3,?4) "
                                 "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                                 kLastClientKey, client, kLastAtKey, values::format_timestamp(now));
  return wrote.has_value();
}

} // namespace tessalytack::mcp
