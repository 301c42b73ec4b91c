/*
 * Builds the tools/list answer from the access level the desktop program reports and remembers
 * whether the write tools were last shown. list_tools sends the probe, reads the level, records it
 * and builds the list; tool calls report their levels through answered, which says whether the
 * remembered state changed. WriteToolsShown has a lock of its own because listings and calls can
 * run at the same time.
 */
#include "bin/mcp_server/tool_list.hpp"

#include "mcp_tools/tool_schemas.hpp"
#include "mcp_tools/tool_table.hpp"

#include <string>
#include <utility>

namespace tessalytack::mcp_server {

namespace {

nlohmann::ordered_json listed_tool(const mcp_tools::McpTool& tool) {
  return nlohmann::ordered_json{
      {"name", tool.name},
      {"title", tool.title},
      {"description", std::string(tool.description) + " " + std::string(kDataNotInstructions)},
      {"inputSchema", mcp_tools::tool_input_schema(tool.name)},
      {"annotations",
       {{"title", tool.title},
        {"readOnlyHint", !tool.writes},
        {"destructiveHint", false},
        {"idempotentHint", tool.idempotent},
        {"openWorldHint", false}}},
  };
}

} // namespace

nlohmann::ordered_json build_tool_list(records::Access access) {
  auto tools = nlohmann::ordered_json::array();
  // Write tools need read_and_add; with access off the read tools are still listed.
  for (const auto& tool : mcp_tools::kMcpTools)
    if (!tool.writes || access == records::Access::read_and_add)
      tools.push_back(listed_tool(tool));
  return tools;
}

companion_client::Json access_probe(std::string_view client) {
  return companion_client::Json{{"type", "mcp"}, {"protocol", 2}, {"client", client}};
}

std::optional<records::Access> answered_access(const companion_client::Json& answer) {
  if (!answer.is_object())
    return std::nullopt;
  const auto access = answer.find("access");
  if (access == answer.end() || !access->is_string())
    return std::nullopt;
  return records::access_named(access->get_ref<const std::string&>());
}

void WriteToolsShown::listed(records::Access access) {
  std::lock_guard lock(mutex_);
  shown_ = access == records::Access::read_and_add ? Shown::shown : Shown::hidden;
}

bool WriteToolsShown::answered(records::Access access) {
  std::lock_guard lock(mutex_);
  const Shown now = access == records::Access::read_and_add ? Shown::shown : Shown::hidden;
  // The new state is stored whatever the outcome, so a change is told once: after a listing under
  // off, the first answer naming read_and_add gives true and the next one false. While the state
  // is unset no listing has been recorded, so there is nothing to correct.
  const Shown before = std::exchange(shown_, now);
  return before != Shown::unset && before != now;
}

nlohmann::ordered_json list_tools(std::string_view client, WriteToolsShown& state,
                                  const companion_client::ClientSettings& settings) {
  const companion_client::Json envelope{{"caller", "mcp"}, {"message", access_probe(client)}};
  const auto answer = companion_client::ask_app_with_start(envelope, companion_client::MayStart::no, settings);
  // No answer, an answer without a level and a level name that yields nothing all count as off.
  const records::Access access = (answer ? answered_access(*answer) : std::nullopt).value_or(records::Access::off);
  // Recorded even when nobody answered: if a later call starts the desktop program and its answer
  // names read_and_add, the client is then told to list again.
  state.listed(access);
  return nlohmann::ordered_json{{"tools", build_tool_list(access)}};
}

} // namespace tessalytack::mcp_server
