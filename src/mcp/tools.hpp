// The eight assistant tools and their dispatch: four that read the library and four that change
// it, each edit journaled so the person can take it back like an edit made in the window.
// Blocking pool only, inside the bridge's hold of the connection and journal locks.
#pragma once

#include "mcp/tool_arguments.hpp"
#include "mcp/tool_frame.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::mcp {

// Search pages hold this many bookmarks unless asked otherwise, and never more than the most.
inline constexpr std::uint32_t kDefaultSearchSize = 20;
inline constexpr std::uint32_t kMaxSearchSize = 50;
// The characters of the search words that are looked for.
inline constexpr std::size_t kMaxSearchCharacters = 500;
// Rows of the collection and tag lists that are shown.
inline constexpr std::size_t kMaxListedRows = 500;

// Reads the arguments into the tool's record and runs it; a name that is no tool is refused.
[[nodiscard]] ToolOutcome run_tool(ToolContext& context, std::string_view tool, const records::Json& arguments);

// One of the four reading tools with its record as run_tool read it.
[[nodiscard]] ToolOutcome run_reading_tool(ToolContext& context, std::string_view tool, const ToolArguments& arguments);

struct SetFavorite {
  bool favorite = false;
};
struct MoveTo {
  std::int64_t collection_id = 0;
};
struct AddTags {
  std::vector<std::string> tags;
};
using ToolEdit = std::variant<SetFavorite, MoveTo, AddTags>;

// Changes the one bookmark where the edit differs, records the change in the journal and hands the
// changed bookmark to the context; answers {"bookmark","changed"} or the tool error.
[[nodiscard]] ToolOutcome apply_tool_edit(ToolContext& context, std::int64_t id, const ToolEdit& edit);

} // namespace tessalytack::mcp
