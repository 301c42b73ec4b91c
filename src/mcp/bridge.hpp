// The desktop side of the assistant bridge: one message of the MCP server program in, one answer
// out. It checks the protocol, reads the access level afresh, records the calling assistant,
// refuses what the level does not allow and runs the tool; what must be announced afterwards
// (a saved link, changed bookmarks, the new status) is handed back, since events wait until the
// locks are let go. Blocking pool only, with the connection lock and then the journal lock held
// for the whole call.
#pragma once

#include "capture/capture_save.hpp"
#include "capture_server/request.hpp"
#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "records/json_form.hpp"
#include "records/library.hpp"
#include "values/timestamp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::mcp {

inline constexpr std::uint32_t kBridgeProtocol = 2;
inline constexpr std::string_view kBridgeVersion = "0.1.0";
inline constexpr std::size_t kMaxClientName = 100;

struct McpOutcome {
  capture_server::Answer answer;
  // The link add_bookmark saved, found or took out of the trash.
  std::optional<capture::CaptureOutcome> saved_link;
  // Bookmarks an editing tool changed.
  std::vector<records::Bookmark> changed_bookmarks;
  // This call wrote the last-client record, so the status changed.
  bool client_recorded = false;
};

// Never fails: every problem becomes one of the bridge's answers.
[[nodiscard]] McpOutcome handle_mcp_message(db::Connection& connection, library::UndoJournal& journal,
                                            const records::Json& message, values::UtcTime now);

// The name under which a client is recorded: the known assistants by their own names, anything
// else trimmed and cut to kMaxClientName characters.
[[nodiscard]] std::string normalize_client_name(std::string_view client);

} // namespace tessalytack::mcp
