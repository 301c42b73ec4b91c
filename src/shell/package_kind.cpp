/*
 * Maps the packaging name compiled into the build to a PackageKind, and for AppImage builds finds
 * the running image through the environment.
 */
#include "shell/package_kind.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#ifndef TT_PACKAGE_KIND
#define TT_PACKAGE_KIND ""
#endif

namespace tessalytack::shell {

PackageKind package_kind() {
  constexpr std::string_view kind = TT_PACKAGE_KIND;
  if (kind == "appimage")
    return PackageKind::appimage;
  if (kind == "deb")
    return PackageKind::deb;
  if (kind == "rpm")
    return PackageKind::rpm;
  return PackageKind::none;
}

std::optional<std::filesystem::path> running_appimage() { return running_appimage(package_kind()); }

std::optional<std::filesystem::path> running_appimage(PackageKind kind) {
  if (kind != PackageKind::appimage)
    return std::nullopt;
  const char* value = std::getenv("APPIMAGE");
  if (!value || value[0] != '/')
    return std::nullopt;
  // The error_code overload reports a failed lookup as false instead of throwing, so a vanished or
  // unreachable file simply yields nothing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(value, error))
    return std::nullopt;
  return std::filesystem::path(value);
}

} // namespace tessalytack::shell
