// The MCP server program's tool calls: the tool name and arguments go to the desktop program,
// which checks and runs them (starting it when it does not answer), and its answer becomes a tool
// result or a JSON-RPC error. The access level each answer names keeps the listing state, and a
// change the client has not seen is told before the call's result. Blocks for one ask, with any
// start; any thread.
#pragma once

#include "bin/companion_client/socket_client.hpp"
#include "bin/mcp_server/tool_list.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::mcp_server {

inline constexpr std::string_view kNotRunning = "Tessaly Tack is not running and could not be started.";
inline constexpr std::string_view kCouldNotAnswer = "Tessaly Tack could not answer";
inline constexpr std::string_view kOtherVersions = "Tessaly Tack and its MCP server are of different versions. "
                                                   "Restart the assistant's app after Tessaly Tack updates.";

// Older revisions know no structured content: their results carry the text alone.
enum class ResultForm : bool { text_only, structured };

// A tool result, or the text of a JSON-RPC "invalid params" error.
struct CallOutcome {
  std::optional<nlohmann::ordered_json> result;
  std::optional<std::string> invalid_params;
};

// The bridge message of one call; `arguments` null when the request had none.
[[nodiscard]] companion_client::Json call_message(std::string_view client, std::string_view tool,
                                                  const companion_client::Json& arguments);

// What the client gets for the desktop program's answer to a call.
[[nodiscard]] CallOutcome map_call_answer(const companion_client::Json& answer, ResultForm form);

// {"content":[{"type":"text","text":…}],"isError":true}
[[nodiscard]] nlohmann::ordered_json text_error_result(std::string_view text);

struct CallRequest {
  std::string client;
  std::string tool;
  companion_client::Json arguments;
  ResultForm form = ResultForm::structured;
};

// Asks the desktop program, starting it when nothing listens. `tell_list_changed` is called,
// and has finished, before this returns when the answer shows the client other tools than it saw.
[[nodiscard]] CallOutcome call_tool(const CallRequest& request, WriteToolsShown& shown,
                                    const std::function<void()>& tell_list_changed,
                                    const companion_client::ClientSettings& settings = {});

} // namespace tessalytack::mcp_server
