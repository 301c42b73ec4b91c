// The hand-over of the MCP server program: when TESSALYTACK_MCP_SERVER names another program (an
// installed bundle names the one beside the desktop program, so it keeps up with updates), that
// one serves in this one's place, on the same standard streams. The main thread, before any other
// thread exists.
#pragma once

#include <filesystem>
#include <optional>

namespace tessalytack::mcp_server {

inline constexpr const char* kServerVariable = "TESSALYTACK_MCP_SERVER";

// Whether two canonical paths are the same, component by component.
[[nodiscard]] bool same_canonical_path(const std::filesystem::path& first, const std::filesystem::path& second);

// The exit status to end with when another program served (1 when it ended by a signal); nothing
// when this program is to serve itself: the variable unset or empty, naming no regular file,
// naming this program, or a program that could not be started.
[[nodiscard]] std::optional<int> hand_over();

} // namespace tessalytack::mcp_server
