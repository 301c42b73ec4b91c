// How this build was packaged, recorded at build time, and whether the program runs from its
// AppImage now. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace tessalytack::shell {

enum class PackageKind { none, appimage, deb, rpm };

// The kind the packaging step compiled in (TT_PACKAGE_KIND); development builds are none.
[[nodiscard]] PackageKind package_kind();

// The AppImage file when this is an AppImage build and APPIMAGE names an absolute path of an
// existing regular file; otherwise nothing.
[[nodiscard]] std::optional<std::filesystem::path> running_appimage();
// The same for a build of that kind.
[[nodiscard]] std::optional<std::filesystem::path> running_appimage(PackageKind kind);

} // namespace tessalytack::shell
