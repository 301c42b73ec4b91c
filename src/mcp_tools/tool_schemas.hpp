// The JSON Schemas (draft 2020-12) of the tools' arguments, as the MCP server program lists them.
// Each schema is written out once here, as text, so both programs give the same bytes. The
// desktop program's readers accept what the schemas accept; the bounds that the descriptions name
// (a limit of 1 to 50, 1 to 10 tags) are applied only when a tool runs. Constants; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace tessalytack::mcp_tools {

// The schema text of the tool's arguments; a name no tool has (letter case counts) gets the
// schema of no arguments.
[[nodiscard]] std::string_view tool_schema_text(std::string_view tool);

// The same as a JSON object, its keys in the order written.
[[nodiscard]] nlohmann::ordered_json tool_input_schema(std::string_view tool);

} // namespace tessalytack::mcp_tools
