// Where the library lives: the library file and the backups folder beside it, fixed at start-up.
// Plain values; any thread.
#pragma once

#include <filesystem>

namespace tessalytack::library_state {

inline constexpr const char* kLibraryFileName = "tessalytack.db";

struct LibraryPaths {
  std::filesystem::path library_file;
  std::filesystem::path backups_folder;

  // The folder "backups" beside the file (in the working folder for a bare file name).
  [[nodiscard]] static LibraryPaths for_library_file(std::filesystem::path library_file);

  friend bool operator==(const LibraryPaths&, const LibraryPaths&) = default;
};

// The library file: "tessalytack.db" in TESSALYTACK_DATA_DIR when that is set, whatever its
// value (a folder, never a SQLite URI); else in Tessaly/Tack inside the XDG data folder; else
// the bare file name. Reads only the environment; never fails.
[[nodiscard]] std::filesystem::path library_data_dir();

[[nodiscard]] LibraryPaths library_paths();

} // namespace tessalytack::library_state
