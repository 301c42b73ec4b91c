/*
 * Derives the library's paths from environment variables, the first usable one deciding, and
 * places the backups folder relative to the chosen file.
 */
#include "library_state/paths.hpp"

#include <cstdlib>

namespace tessalytack::library_state {

LibraryPaths LibraryPaths::for_library_file(std::filesystem::path library_file) {
  // Taken before the return below moves library_file away.
  std::filesystem::path backups = library_file.parent_path() / "backups";
  return LibraryPaths{std::move(library_file), std::move(backups)};
}

std::filesystem::path library_data_dir() {
  if (const char* data_dir = std::getenv("TESSALYTACK_DATA_DIR"))
    return std::filesystem::path(data_dir) / kLibraryFileName;
  std::filesystem::path data_home;
  // A relative or empty XDG_DATA_HOME is passed over and HOME decides: /home/u gives
  // /home/u/.local/share/Tessaly/Tack/tessalytack.db.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && std::filesystem::path(xdg).is_absolute())
    data_home = xdg;
  else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    data_home = std::filesystem::path(home) / ".local/share";
  else
    return kLibraryFileName;
  return data_home / "Tessaly" / "Tack" / kLibraryFileName;
}

LibraryPaths library_paths() { return LibraryPaths::for_library_file(library_data_dir()); }

} // namespace tessalytack::library_state
