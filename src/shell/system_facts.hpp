// What the feedback says about the machine: the system from os-release, the desktop and the
// session from the environment, the package that owns the program file, and whether the desktop
// is set to a proxy that the program's requests do not follow. Read anew at every call; nothing
// fails (a missing source gives no fact or the fallback text). Any thread; installed_package may
// wait for the rpm program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::shell {

// "/etc/os-release", else "/usr/lib/os-release".
[[nodiscard]] std::optional<std::string> read_os_release();
// The first non-empty value of `key` in os-release text: quotes of one kind around it removed,
// \" and \\ unescaped.
[[nodiscard]] std::optional<std::string> os_release_value(std::string_view text, std::string_view key);
// PRETTY_NAME, else NAME with VERSION_ID.
[[nodiscard]] std::optional<std::string> os_description(const std::optional<std::string>& os_release);
[[nodiscard]] std::optional<std::string> os_description();
// XDG_CURRENT_DESKTOP with ":" as "/".
[[nodiscard]] std::optional<std::string> desktop_name();
// XDG_SESSION_TYPE, "wayland" and "x11" written Wayland and X11.
[[nodiscard]] std::optional<std::string> session_type();
// "Debian GNU/Linux 12 (bookworm), GNOME, Wayland, x86_64"; "Linux" without a description.
[[nodiscard]] std::string system_summary();

struct PackageDatabases {
  std::filesystem::path dpkg_info = "/var/lib/dpkg/info";
  std::filesystem::path pacman_local = "/var/lib/pacman/local";
  // Looked up on PATH.
  std::string rpm = "rpm";
};

// "deb (name)", "AUR (name)", "rpm (name)" or "not from a package".
[[nodiscard]] std::string installed_package(std::string_view program_path, const PackageDatabases& databases = {});
// The name of the first entry of `folder` with "tessaly" in its name whose list (the entry itself
// when `list_file` is empty and its name ends ".list", else that file inside it) has the line.
[[nodiscard]] std::optional<std::string> find_package_listing(const std::filesystem::path& folder,
                                                              std::string_view list_file, std::string_view wanted);

// Whether the desktop's own settings name a proxy (GNOME's proxy mode, which the desktop layer
// reads); none answers no.
using DesktopProxy = std::function<bool()>;

// Whether the desktop is set to use a proxy (`desktop_proxy`, KDE's kioslaverc) while no proxy
// variable of the environment carries it.
[[nodiscard]] bool system_proxy(const DesktopProxy& desktop_proxy);
// Each byte that starts no well-formed UTF-8 sequence (a NUL byte too) replaced by U+FFFD.
[[nodiscard]] std::string utf8_made_valid(std::string_view bytes);

// ProxyType of the "[Proxy Settings]" section.
[[nodiscard]] std::optional<std::uint32_t> kde_proxy_type(std::string_view kioslaverc);

} // namespace tessalytack::shell
