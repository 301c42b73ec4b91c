// What the person needs to register the MCP server program with an assistant's app: where the
// program is, the texts to paste (a Claude Code and a Codex command line, a JSON block with an
// "mcpServers" entry), and the ".mcpb" bundle Claude Desktop installs, whose copy of the server
// hands over to the program beside the desktop program so it keeps up with updates.
// Blocking (file status, reads, writes); any thread.
#pragma once

#include "archive/zip_writer.hpp"
#include "base/io_error.hpp"
#include "records/json_form.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::mcp {

// The name the server is registered under everywhere.
inline constexpr std::string_view kMcpServerName = "tessaly-tack";
inline constexpr std::string_view kBundleExtension = "mcpb";
inline constexpr std::string_view kBundleServerEntry = "server/tessalytack-mcp";

struct McpSetup {
  std::string server;
  bool installed = false;
  std::string claude_code;
  std::string codex;
  std::string json;
  bool operator==(const McpSetup&) const = default;
};

constexpr auto json_form(std::type_identity<McpSetup>) {
  using S = McpSetup;
  return records::record<S>("McpSetup", records::field("server", &S::server),
                            records::field("installed", &S::installed), records::field("claude_code", &S::claude_code),
                            records::field("codex", &S::codex), records::field("json", &S::json));
}

struct HelperPathError {
  IoError io;
  // "the app has no folder" when the running program's path has none; else empty.
  std::string message;
  [[nodiscard]] std::string describe() const { return message.empty() ? io.describe() : message; }
};

// The MCP server program: in the companion folder for an AppImage run, else beside the running
// program. The file is not looked at.
[[nodiscard]] std::expected<std::filesystem::path, HelperPathError> mcp_helper_path();

// `text` as one word for a POSIX shell: in single quotes, each single quote written '\''.
[[nodiscard]] std::string shell_quoted(std::string_view text);

// The set-up record for the server at `server`; never fails.
[[nodiscard]] McpSetup mcp_client_config(const std::filesystem::path& server);

// The bundle's manifest.json, its keys in byte order at every level.
[[nodiscard]] nlohmann::json mcpb_manifest(const std::filesystem::path& server, std::string_view homepage);

// The program's icon as a 128 x 128 PNG with 8-bit RGBA.
[[nodiscard]] std::vector<std::uint8_t> bundle_icon_png();

using BundleError = std::variant<IoError, archive::ZipError>;
[[nodiscard]] std::string describe(const BundleError& error);

// Writes the bundle for `server` at `destination`, through the destination with the extension
// "partial" (a partly written one stays), renamed over whatever is there.
[[nodiscard]] std::expected<void, BundleError> build_mcpb_bundle(const std::filesystem::path& server,
                                                                 const std::filesystem::path& destination,
                                                                 std::string_view homepage);

} // namespace tessalytack::mcp
