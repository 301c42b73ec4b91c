// The MCP server program's listing against a listener of the test's own: the access probe it
// sends, the tools each answer shows, a listing that never starts the desktop program, and when a
// call's answer makes the client list again.
#include "bin/mcp_server/tool_list.hpp"

#include "companion_client/answering_socket.hpp"
#include "companion_client/fake_programs.hpp"
#include "mcp_tools/tool_schemas.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace tessalytack::mcp_server {
namespace {

using records::Access;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;

const std::vector<std::string> kReadTools{"search_bookmarks", "get_bookmark", "list_collections", "list_tags"};
const std::vector<std::string> kAllTools{"search_bookmarks", "get_bookmark", "list_collections",   "list_tags",
                                         "add_bookmark",     "tag_bookmark", "move_to_collection", "set_favorite"};

std::vector<std::string> names_of(const nlohmann::ordered_json& listing) {
  std::vector<std::string> names;
  for (const auto& tool : listing.at("tools"))
    names.push_back(tool.at("name").get<std::string>());
  return names;
}

class ToolListTest : public ::testing::Test {
protected:
  testing::ScopedXdgEnv xdg_;
  testing::FakePrograms fakes_{xdg_.env()};
  const companion_client::ClientSettings settings_{.program = fakes_.desktop()};
  WriteToolsShown state_;
};

TEST_F(ToolListTest, ListsTheToolsTheAnsweredLevelShows) {
  const struct {
    const char* answer;
    const std::vector<std::string>& tools;
  } cases[] = {
      {R"({"access":"read_and_add","ok":true})", kAllTools},
      {R"({"access":"read","ok":true})", kReadTools},
      {R"({"access":"off","ok":true})", kReadTools},
      {R"({"code":"incompatible_protocol","message":"Other versions","ok":false})", kReadTools},
      {R"({"access":"READ_AND_ADD","ok":true})", kReadTools},
      {R"({"access":1,"ok":true})", kReadTools},
      {R"(["read_and_add"])", kReadTools},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.answer);
    testing::AnsweringSocket desktop(xdg_.pipe(), [&](const std::string&) { return std::string(each.answer) + "\n"; });
    EXPECT_THAT(names_of(list_tools("claude-code", state_, settings_)), ElementsAreArray(each.tools));
    EXPECT_THAT(desktop.lines(),
                ElementsAre(R"({"caller":"mcp","message":{"client":"claude-code","protocol":2,"type":"mcp"}})"
                            "\n"));
    std::filesystem::remove(xdg_.pipe());
  }
  // The desktop program stopped: the read tools, and nothing is started.
  EXPECT_THAT(names_of(list_tools("", state_, settings_)), ElementsAreArray(kReadTools));
  EXPECT_THAT(fakes_.starts("tessalytack"), IsEmpty());
  // That listing hid the write tools: a call that shows them tells the client.
  EXPECT_TRUE(state_.answered(Access::read_and_add));
}

TEST_F(ToolListTest, DescribesEachToolWithItsTableRowAndSchema) {
  const auto tools = build_tool_list(Access::read_and_add);
  ASSERT_EQ(tools.size(), 8U);
  std::vector<std::string> writing;
  for (const auto& tool : tools) {
    const std::string name = tool.at("name").get<std::string>();
    SCOPED_TRACE(name);
    std::vector<std::string> keys;
    for (const auto& [key, value] : tool.items())
      keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("name", "title", "description", "inputSchema", "annotations"));
    EXPECT_THAT(tool.at("description").get<std::string>(),
                EndsWith(std::string(" ") + std::string(kDataNotInstructions)));
    EXPECT_EQ(tool.at("inputSchema"), mcp_tools::tool_input_schema(name));
    const auto& annotations = tool.at("annotations");
    EXPECT_EQ(annotations.at("title"), tool.at("title"));
    EXPECT_EQ(annotations.at("destructiveHint"), false);
    EXPECT_EQ(annotations.at("openWorldHint"), false);
    if (annotations.at("readOnlyHint") == false)
      writing.push_back(name);
  }
  EXPECT_THAT(writing, ElementsAre("add_bookmark", "tag_bookmark", "move_to_collection", "set_favorite"));
}

TEST(WriteToolsShown, TellsOfAChangeOnlyWhenACallShowsOtherToolsThanTheClientSaw) {
  WriteToolsShown state;
  // A first call tells nothing: the client has not been shown a list through this process.
  EXPECT_FALSE(state.answered(Access::read_and_add));
  EXPECT_TRUE(state.answered(Access::read));
  EXPECT_FALSE(state.answered(Access::read));
  // Off and read show the same tools.
  EXPECT_FALSE(state.answered(Access::off));
  // A listing shows the change itself, without a notice, and counts as seen.
  state.listed(Access::read_and_add);
  EXPECT_FALSE(state.answered(Access::read_and_add));
  EXPECT_TRUE(state.answered(Access::off));
  state.listed(Access::read);
  EXPECT_TRUE(state.answered(Access::read_and_add));
}

} // namespace
} // namespace tessalytack::mcp_server
