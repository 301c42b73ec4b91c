/*
 * Holds the fixed table of tools offered to assistants and finds a row by its name. The names here
 * must match those that tool_schema_text compares, or a tool that takes arguments would be listed
 * with the schema of none.
 */
#include "mcp_tools/tool_table.hpp"

namespace tessalytack::mcp_tools {

// The two flags closing each row are writes and then idempotent. The array size is fixed at eight:
// a ninth row would not compile, while a missing one would leave an empty row at the end that
// find_tool returns for an empty name. The writing tools count as idempotent because a repeated
// call leaves the library as the first one did, as when a known address is reported as existing.
const std::array<McpTool, 8> kMcpTools{{
    {"search_bookmarks", "Search bookmarks",
     "Search the person's Tessaly Tack library by words in the title, address, description, notes or tags, "
     "optionally within a collection, a tag, Inbox, favorites or the Reading list (what the person means to read, "
     "unread first). An empty query lists the latest saved. Returns at most 50 bookmarks with their address, "
     "collection and tags; pass next_cursor back as cursor for more.",
     false, true},
    {"get_bookmark", "Get a bookmark",
     "One bookmark of the library by its id, with its description and the person's notes.", false, true},
    {"list_collections", "List collections",
     "The collections of the library, each followed by the ones inside it, with their ids, the id of the collection "
     "each sits in (parent_id, null at the top level) and how many bookmarks each holds itself. Use the id to search "
     "in a collection, which includes the collections inside it, or to move a bookmark into it.",
     false, true},
    {"list_tags", "List tags", "The tags of the library, most used first, with how many bookmarks have each.", false,
     true},
    {"add_bookmark", "Add a bookmark to Inbox",
     "Save a web address (http or https) to the person's Inbox, where they sort it later. An address already in the "
     "library is reported as existing and not added again.",
     true, true},
    {"tag_bookmark", "Tag a bookmark",
     "Add tags to a bookmark; the tags it has stay. The person can undo it with Ctrl Z in Tessaly Tack.", true, true},
    {"move_to_collection", "Move a bookmark to a collection",
     "Put a bookmark into an existing collection, given by the id list_collections returns (or by its name). The "
     "person can undo it with Ctrl Z in Tessaly Tack.",
     true, true},
    {"set_favorite", "Star or unstar a bookmark",
     "Mark a bookmark as a favorite, or take the mark off. The person can undo it with Ctrl Z in Tessaly Tack.", true,
     true},
}};

// The pointer leads into the constant table, so the caller must not free it; it is null when no
// row matches.
const McpTool* find_tool(std::string_view name) {
  for (const McpTool& tool : kMcpTools)
    if (tool.name == name)
      return &tool;
  return nullptr;
}

} // namespace tessalytack::mcp_tools
