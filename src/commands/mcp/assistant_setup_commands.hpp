// The assistant set-up commands of the connections settings: the texts to paste for the MCP
// server program, and the bundle for Claude Desktop saved where the person chooses. The set-up is
// one path lookup and one file status, on the main thread; the bundle is a task body whose dialog
// and file work run on the blocking pool.
#pragma once

#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "mcp/assistant_setup.hpp"

#include <nlohmann/json.hpp>

#include <expected>

namespace tessalytack::commands {

[[nodiscard]] std::expected<mcp::McpSetup, error::CommandError> get_mcp_setup();

// The saved bundle's file name, or null when the person closed the dialog.
[[nodiscard]] std::expected<nlohmann::ordered_json, error::CommandError> save_mcpb(const App& app);

} // namespace tessalytack::commands
