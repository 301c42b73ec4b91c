// The eight library tools that AI assistants are offered, as both the MCP server program and the
// desktop program know them: name, title, description and the two flags. Constants; any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tessalytack::mcp_tools {

struct McpTool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  // Set for the tools that change the library; the desktop program runs them only when the
  // person allowed adding.
  bool writes = false;
  bool idempotent = false;
};

extern const std::array<McpTool, 8> kMcpTools;

// The row with exactly this name (letter case counts), or none.
[[nodiscard]] const McpTool* find_tool(std::string_view name);

} // namespace tessalytack::mcp_tools
