/*
 * Turns one bridge message into one answer through a chain of early returns: message shape,
 * protocol, access level, tool name, access check, then the run itself. The order decides which
 * answer wins, so an unknown tool is reported as such even while access is off. Client names are
 * brought to a few known spellings before they are recorded, and the same name goes to the tool in
 * its context. What the tool leaves in that context is moved into the outcome at the end.
 */
#include "mcp/bridge.hpp"

#include "mcp/access.hpp"
#include "mcp/tool_frame.hpp"
#include "mcp/tools.hpp"
#include "mcp_tools/answer_text.hpp"
#include "mcp_tools/tool_table.hpp"
#include "records/mcp.hpp"
#include "values/white_space.hpp"

#include <array>

namespace tessalytack::mcp {
namespace {

using capture_server::Answer;

Answer incompatible_protocol() {
  Answer answer =
      capture_server::error_reply("incompatible_protocol", "Tessaly Tack and its MCP server versions do not match");
  answer["protocol"] = kBridgeProtocol;
  answer["version"] = kBridgeVersion;
  return answer;
}

// Called only when the level is off, or is read and the tool writes, so every level but off gets
// the read-only text.
Answer access_refusal(records::Access access) {
  if (access == records::Access::off)
    return tool_answer(access, ToolError{"Tessaly Tack has access for AI assistants turned off. The person can turn "
                                         "it on in Tessaly Tack: Settings → Connections."});
  return tool_answer(access, ToolError{"Tessaly Tack lets AI assistants only read the library. The person can allow "
                                       "adding in Tessaly Tack: Settings → Connections."});
}

// `lower` is compared with a lower-cased name, so a capital letter in it would never match.
struct KnownClient {
  std::string_view lower;
  std::string_view name;
};

constexpr std::array<KnownClient, 9> kKnownClients{{
    {"claude", "Claude"},
    {"claude-ai", "Claude"},
    {"claude-desktop", "Claude"},
    {"claude desktop", "Claude"},
    {"claude-code", "Claude Code"},
    {"claude code", "Claude Code"},
    {"vscode", "VS Code"},
    {"visual studio code", "VS Code"},
    {"visual-studio-code", "VS Code"},
}};

} // namespace

std::string normalize_client_name(std::string_view client) {
  const std::string_view trimmed = values::trim_white_space(client);
  const std::string lower = lower_case(trimmed);
  for (const KnownClient& known : kKnownClients)
    if (lower == known.lower)
      return std::string(known.name);
  // A prefix match, unlike the exact ones above: "Cursor 1.2" becomes "cursor 1.2" and is recorded
  // as Cursor.
  if (lower.starts_with("cursor") && character_count(lower) >= 6)
    return "Cursor";
  // Cuts the trimmed original, not the lower-cased copy, so an unknown client keeps its capitals.
  return mcp_tools::cut_text(trimmed, kMaxClientName);
}

McpOutcome handle_mcp_message(db::Connection& connection, library::UndoJournal& journal, const records::Json& given,
                              values::UtcTime now) {
  McpOutcome outcome;
  const auto message = records::read_mcp_message(given);
  if (!message) {
    outcome.answer = capture_server::unknown_message();
    return outcome;
  }
  if (message->protocol != kBridgeProtocol) {
    outcome.answer = incompatible_protocol();
    return outcome;
  }
  const records::Access access = read_mcp_access(connection);
  // Without a tool the message only asks for the access level; returning here leaves the
  // last-client record untouched.
  if (!message->tool) {
    outcome.answer = Answer{{"access", records::access_word(access)}, {"ok", true}};
    return outcome;
  }
  const mcp_tools::McpTool* tool = mcp_tools::find_tool(*message->tool);
  if (tool == nullptr) {
    outcome.answer = capture_server::error_reply("unknown_tool", "Tessaly Tack has no tool " + *message->tool);
    return outcome;
  }
  std::string client = normalize_client_name(message->client);
  // Recorded before the access check, so a refused call still shows who tried.
  outcome.client_recorded = record_last_client(connection, client, now);
  if (access == records::Access::off || (access == records::Access::read && tool->writes)) {
    outcome.answer = access_refusal(access);
    return outcome;
  }
  ToolContext context{connection, journal, std::move(client), std::nullopt, {}};
  ToolOutcome ran = run_tool(context, tool->name, message->arguments.value);
  // Only a ToolRefusal becomes invalid_params; a ToolError goes on to tool_answer as an ordinary
  // answer.
  if (const auto* refused = std::get_if<ToolRefusal>(&ran)) {
    outcome.answer = capture_server::error_reply("invalid_params", refused->text);
    return outcome;
  }
  outcome.answer = tool_answer(access, ran);
  // Moved out after a ToolError too, so whatever the tool had already put in the context still
  // reaches the caller.
  outcome.saved_link = std::move(context.saved_link);
  outcome.changed_bookmarks = std::move(context.changed_bookmarks);
  return outcome;
}

} // namespace tessalytack::mcp
