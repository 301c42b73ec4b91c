/*
 * Prepares what an AI assistant needs to start the MCP server program: its path, commands and JSON
 * to paste, and a bundle file to install. The path passed as `server` goes into the pasted texts
 * and into the bundle's manifest, and build_mcpb_bundle also copies the program itself into the
 * archive. The bundle is put together in memory, so nothing is written to the destination until
 * the archive is finished.
 */
#include "mcp/assistant_setup.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "library_state/open_failure.hpp"
#include "mcp_tools/tool_table.hpp"
#include "native_host/registration.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace tessalytack::mcp {

namespace fs = std::filesystem;

// A companion path known to the registration code wins; otherwise the helper is expected in the
// folder of the running executable, which Linux shows as the link /proc/self/exe. Whether a file
// exists at that second path is not looked at here.
std::expected<fs::path, HelperPathError> mcp_helper_path() {
  const native_host::Places places = native_host::places_of_this_run();
  if (const auto companion = native_host::mcp_companion_path(places))
    return *companion;
  std::error_code failed;
  const fs::path self = fs::read_symlink("/proc/self/exe", failed);
  if (failed)
    return std::unexpected(HelperPathError{IoError{failed, "/proc/self/exe"}, {}});
  if (self.parent_path().empty())
    return std::unexpected(HelperPathError{IoError::from_errno(ENOENT), "the app has no folder"});
  return self.parent_path() / native_host::kMcpFileName;
}

std::string shell_quoted(std::string_view text) {
  // Within single quotes a shell takes every character literally except the quote itself, so each
  // quote closes the string, adds an escaped one and opens it again: it's becomes 'it'\''s'. An
  // empty text becomes '' and remains an argument.
  std::string quoted = "'";
  for (const char c : text)
    quoted += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
  return quoted + "'";
}

McpSetup mcp_client_config(const fs::path& server) {
  std::error_code failed;
  const std::string path = library_state::path_text(server);
  const nlohmann::json block{{"mcpServers", {{kMcpServerName, {{"command", path}}}}}};
  return McpSetup{
      .server = path,
      .installed = fs::is_regular_file(server, failed),
      // Quoted for the shell the text is pasted into: a path with a quote, "$" or a backtick in it
      // stays one word and runs nothing.
      .claude_code = fmt::format("claude mcp add --scope user {} -- {}", kMcpServerName, shell_quoted(path)),
      .codex = fmt::format("codex mcp add {} -- {}", kMcpServerName, shell_quoted(path)),
      .json = block.dump(2),
  };
}

nlohmann::json mcpb_manifest(const fs::path& server, std::string_view homepage) {
  auto tools = nlohmann::json::array();
  for (const auto& tool : mcp_tools::kMcpTools)
    tools.push_back({{"name", tool.name}, {"description", tool.title}});
  return nlohmann::json{
      {"author", {{"name", "Tessaly"}, {"url", homepage}}},
      {"compatibility", {{"platforms", {"linux"}}}},
      {"description", "Search your Tessaly Tack bookmarks and save links to Inbox."},
      {"display_name", "Tessaly Tack"},
      {"homepage", homepage},
      {"icon", "icon.png"},
      {"license", "GPL-3.0-only"},
      {"manifest_version", "0.3"},
      {"name", kMcpServerName},
      {"server",
       {{"entry_point", kBundleServerEntry},
        {"mcp_config",
         {{"args", nlohmann::json::array()},
          {"command", fmt::format("${{__dirname}}/{}", kBundleServerEntry)},
          {"env", {{"TESSALYTACK_MCP_SERVER", library_state::path_text(server)}}}}},
        {"type", "binary"}}},
      {"tools", std::move(tools)},
      {"version", "0.1.0"},
  };
}

std::string describe(const BundleError& error) {
  if (const auto* io = std::get_if<IoError>(&error))
    return io->diagnostic();
  // std::get throws when the variant holds another type, so a new kind of BundleError needs its
  // own branch before this line.
  return std::get<archive::ZipError>(error).reason;
}

namespace {

class MemorySink final : public archive::ByteSink {
public:
  std::expected<void, IoError> write(std::span<const std::byte> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // The span points into the vector and ends with the next write, so it is taken only once the
  // archive is finished.
  std::span<const std::byte> bytes() const { return bytes_; }

private:
  std::vector<std::byte> bytes_;
};

std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

fs::path partial_name(const fs::path& destination) {
  // The extension is replaced, not added to: tack.mcpb gives tack.partial in the same folder.
  fs::path partial = destination;
  return partial.replace_extension("partial");
}

} // namespace

std::expected<void, BundleError> build_mcpb_bundle(const fs::path& server, const fs::path& destination,
                                                   std::string_view homepage) {
  const std::string manifest = mcpb_manifest(server, homepage).dump(2);
  auto program = files::read(server);
  if (!program)
    return std::unexpected(program.error());
  const std::vector<std::uint8_t> icon = bundle_icon_png();

  MemorySink archive;
  archive::ZipWriter zip(archive);
  const archive::ZipEntryOptions plain{.flag_utf8 = true};
  // The mode is stored with the entry so that the server can still be run once it is unpacked.
  const archive::ZipEntryOptions executable{.unix_mode = archive::kExecutableFileMode, .flag_utf8 = true};
  TRY(zip.add_entry("manifest.json", as_bytes(manifest), plain));
  TRY(zip.add_entry("icon.png", std::as_bytes(std::span(icon)), plain));
  TRY(zip.add_entry(kBundleServerEntry, as_bytes(*program), executable));
  // finish comes before archive.bytes() is read, because a ZIP file ends with its central
  // directory.
  TRY(zip.finish());

  // A failed replacement reports its error and leaves the partial file where it is.
  if (auto written = files::replace(
          destination, archive.bytes(),
          {.temporary = partial_name(destination), .after_failure = files::AfterFailure::keep_temporary});
      !written)
    return std::unexpected(written.error());
  return {};
}

} // namespace tessalytack::mcp
