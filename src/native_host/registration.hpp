// The native-messaging manifests that let a browser start tessalytack-host: written for this user,
// packaged for the system folders, checked there and removed again; for a run from an AppImage,
// the companions copied to a stable folder of the user's first, since the image's own files move
// with every start. Blocking file work on the caller's thread; any thread, one operation at a
// time per user.
#pragma once

#include "browsers/capture_status.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::native_host {

inline constexpr std::string_view kApplicationId = "app.tessaly.tack";
inline constexpr std::string_view kManifestFileName = "app.tessaly.tack.json";
inline constexpr std::string_view kHostFileName = "tessalytack-host";
inline constexpr std::string_view kMcpFileName = "tessalytack-mcp";
inline constexpr std::string_view kProgramFileName = "tessalytack";
inline constexpr std::string_view kPackagedHostPath = "/usr/bin/tessalytack-host";

enum class ManifestKind : std::uint8_t { chromium, firefox };

// The published extensions the manifests let in: the two Chromium-family store identifiers (32
// letters a to p each, in their fixed order) and the Firefox extension's identifier.
struct ExtensionIds {
  std::array<std::string, 2> chromium;
  std::string firefox;
};

// The build's identifiers (the CMake cache variables TESSALYTACK_CHROMIUM_EXTENSIONS and
// TESSALYTACK_FIREFOX_EXTENSION); the environment variables of the same names replace them for a
// run, as tests do. A replacement that is no such identifier is ignored.
[[nodiscard]] ExtensionIds extension_ids();

// Where one run finds its files; each part none when it cannot be known.
struct Places {
  // The folder of the running executable, where its companions lie.
  std::optional<std::filesystem::path> program_folder;
  std::optional<std::filesystem::path> home;
  // XDG_CONFIG_HOME when absolute, else the home's ".config".
  std::optional<std::filesystem::path> config_home;
  // XDG_DATA_HOME when absolute, else the home's ".local/share".
  std::optional<std::filesystem::path> data_home;
  // The AppImage file this run started from.
  std::optional<std::filesystem::path> appimage;
  ExtensionIds extensions;
};

// This run's places: /proc/self/exe, HOME, the XDG folders and the AppImage path.
[[nodiscard]] Places places_of_this_run();

// Nothing when all is well; otherwise a problem of kind registration (with an error text) or
// host_missing (with the host's path).
using Outcome = std::expected<void, browsers::ChannelProblem>;

// The manifest text: keys in byte order, two-space indentation, one newline at the end.
[[nodiscard]] std::string native_host_manifest(ManifestKind kind, std::string_view host_path,
                                               const ExtensionIds& extensions);

// The per-user manifests for the host beside the program; unchanged ones are not rewritten.
[[nodiscard]] Outcome register_native_host(const Places& places);
// The same for copies of the companions in the companion folder, with the link "tessalytack" to
// the AppImage beside them.
[[nodiscard]] Outcome register_native_host_from_appimage(const Places& places, const std::filesystem::path& appimage);
// Removes the per-user manifests that name this run's host; those naming another stay.
[[nodiscard]] Outcome unregister_native_host(const Places& places);
// Writes the system manifests of a package kind ("deb", "rpm", "arch") under `root`, always,
// and gives their paths in order; the error text otherwise.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string>
package_native_host_manifests(std::string_view kind, const std::filesystem::path& root, const ExtensionIds& extensions);
// Whether the system manifests under `root` let the extensions start a host that is there.
[[nodiscard]] Outcome check_system_manifests(const std::filesystem::path& root, const ExtensionIds& extensions);

// Whether start-up and repair run the automatic step: TESSALYTACK_REGISTER_HOST exactly "1", or
// TESSALYTACK_DATA_DIR unset (or not valid UTF-8). The values as the environment has them.
[[nodiscard]] bool auto_registration_applies(std::optional<std::string_view> register_host,
                                             std::optional<std::string_view> data_dir);
[[nodiscard]] bool auto_registration_applies();

// The automatic step: from the AppImage when there is one; else the per-user manifests when
// `register_host` (TESSALYTACK_REGISTER_HOST is "1"); else the check of the system manifests
// under `system_root` ("/" in the program).
[[nodiscard]] Outcome refresh_registration(const Places& places, bool register_host,
                                           const std::filesystem::path& system_root = "/");
[[nodiscard]] Outcome refresh_registration();

// The MCP companion the assistant set-up names for an AppImage run (not checked for existence).
[[nodiscard]] std::optional<std::filesystem::path> mcp_companion_path(const Places& places);

} // namespace tessalytack::native_host
