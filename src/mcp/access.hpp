// The access level the person chose for AI assistants and what the program knows of the
// assistants that used it, all kept in the library's settings store. Stored values that cannot
// be read fall back and never fail a read. Blocking pool only, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "records/mcp.hpp"
#include "values/timestamp.hpp"

#include <expected>
#include <string_view>

namespace tessalytack::mcp {

// Off unless `mcp_access` holds exactly one of the three words.
[[nodiscard]] records::Access read_mcp_access(db::Connection& connection);

[[nodiscard]] records::McpStatus read_mcp_settings(db::Connection& connection);

// Writes the level, and the last level other than off with it, in one transaction.
[[nodiscard]] std::expected<void, db::DbError> store_mcp_access(db::Connection& connection, records::Access access);

// A client whose calls come this close together is recorded once.
inline constexpr auto kClientRecordWindow = std::chrono::seconds(60);

// Records the client as the last one at `now`, unless the same client was recorded less than
// the window before now. Answers whether it wrote; a failed write counts as not written.
bool record_last_client(db::Connection& connection, std::string_view client, values::UtcTime now);

} // namespace tessalytack::mcp
