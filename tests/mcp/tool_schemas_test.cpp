// The tool table and the argument schemas as the MCP server program will list them: the schemas
// against their golden files byte for byte, and the names that fall back to no arguments.
#include "mcp_tools/tool_schemas.hpp"
#include "mcp_tools/tool_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tessalytack::mcp_tools {
namespace {

std::string golden(const std::string& name) {
  std::ifstream in(std::string(TT_SOURCE_DIR) + "/tests/fixtures/mcp_tools/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ToolSchemas, MatchTheirGoldenFiles) {
  for (const auto& [tool, title] : {std::pair{"search_bookmarks", "SearchArgs"}, std::pair{"tag_bookmark", "TagArgs"},
                                    std::pair{"list_tags", "NoArgs"}})
    EXPECT_EQ(tool_input_schema(tool).dump(2) + "\n", golden(title)) << tool;
}

TEST(ToolSchemas, EveryToolHasItsOwnRecordAndOtherNamesHaveNone) {
  const char* titles[] = {"SearchArgs", "IdArgs", "NoArgs", "NoArgs", "AddArgs", "TagArgs", "MoveArgs", "FavoriteArgs"};
  for (std::size_t i = 0; i < kMcpTools.size(); ++i) {
    const auto schema = tool_input_schema(kMcpTools[i].name);
    EXPECT_EQ(schema["title"], titles[i]) << kMcpTools[i].name;
    EXPECT_EQ(schema["additionalProperties"], false) << kMcpTools[i].name;
    EXPECT_EQ(kMcpTools[i].writes, i >= 4) << kMcpTools[i].name;
    EXPECT_TRUE(kMcpTools[i].idempotent) << kMcpTools[i].name;
    EXPECT_EQ(find_tool(kMcpTools[i].name), &kMcpTools[i]);
  }
  for (const char* other : {"Get_bookmark", "get_bookmarks", ""}) {
    EXPECT_EQ(tool_input_schema(other), tool_input_schema("list_collections")) << other;
    EXPECT_EQ(find_tool(other), nullptr) << other;
  }
}

} // namespace
} // namespace tessalytack::mcp_tools
