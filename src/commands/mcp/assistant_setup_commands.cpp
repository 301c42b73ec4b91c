/*
 * Locates the MCP helper program and offers it as set-up texts or packed into a bundle file. Both
 * ways start from helper_path, so a failed lookup ends either one. Saving then goes through the
 * file check, the dialog, the build and the showing, and only the last may fail without failing
 * the command.
 */
#include "commands/mcp/assistant_setup_commands.hpp"

#include "base/try.hpp"
#include "commands/ask_file.hpp"
#include "commands/shell_port.hpp"
#include "commands/with_library.hpp"
#include "library_state/open_failure.hpp"
#include "outside_addresses.hpp"

#include <fmt/format.h>

namespace tessalytack::commands {

namespace {

// The lookup fails with either a message or an I/O error; a message that isn't empty takes
// precedence.
std::expected<std::filesystem::path, error::CommandError> helper_path() {
  auto path = mcp::mcp_helper_path();
  if (!path) {
    if (!path.error().message.empty())
      return std::unexpected(error::command_error_new(error::ErrorCode::internal, std::nullopt, path.error().message));
    return std::unexpected(error::error_from_io(path.error().io));
  }
  return std::move(*path);
}

} // namespace

std::expected<mcp::McpSetup, error::CommandError> get_mcp_setup() { return mcp::mcp_client_config(TRY(helper_path())); }

std::expected<nlohmann::ordered_json, error::CommandError> save_mcpb(const App& app) {
  const std::filesystem::path server = TRY(helper_path());
  // With an error code passed in, a failed status gives false instead of throwing, so a path that
  // cannot be examined counts as not installed. Checking before the dialog spares the person
  // choosing a place for a bundle that cannot be built.
  const bool installed = TRY(run_step([&]() -> std::expected<bool, error::CommandError> {
    std::error_code failed;
    return std::filesystem::is_regular_file(server, failed);
  }));
  if (!installed)
    return std::unexpected(error::command_error_new(error::ErrorCode::not_found, error::ErrorDetail::server_missing,
                                                    "tessalytack-mcp is not next to the app"));
  const SaveFileRequest request{.filter_name = "Claude Desktop",
                                .extension = std::string(mcp::kBundleExtension),
                                .file_name = fmt::format("{}.{}", mcp::kMcpServerName, mcp::kBundleExtension),
                                .start_in = StartIn::downloads};
  const auto chosen =
      TRY(ask_for_file(app, [&](FileDialogs& dialogs) { return dialogs.choose_file_to_save(request); }));
  if (!chosen)
    return nullptr;
  const std::string homepage = outside_addresses().site_base;
  TRY(run_step([&]() -> std::expected<void, error::CommandError> {
    if (auto built = mcp::build_mcpb_bundle(server, *chosen, homepage); !built) {
      // An I/O failure keeps its own error form; the other build failures are put into words by
      // describe.
      if (const auto* io = std::get_if<IoError>(&built.error()))
        return std::unexpected(error::error_from_io(*io));
      return std::unexpected(error::error_from_app_runtime(mcp::describe(built.error())));
    }
    return {};
  }));
  // Showing the file is a courtesy: the bundle is saved whether or not the file manager answers.
  if (const auto shell = app.states().find<ShellPort>())
    (void)shell->show_file(*chosen);
  // Only the last part of the path is answered, not the folder.
  return library_state::path_text(chosen->filename());
}

} // namespace tessalytack::commands
