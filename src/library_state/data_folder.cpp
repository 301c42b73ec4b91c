/*
 * Prepares the data folder by narrowing access to it and sweeping the backups folder. The sweep
 * reads each entry's own facts, skips what is not older than the start time, and only then lets
 * name and type together decide whether it is removed as a file, removed as a tree or kept.
 */
#include "library_state/data_folder.hpp"

#include "base/files.hpp"
#include "library_state/restore.hpp"
#include "offline/offline_folders.hpp"
#include "pictures/picture_cache.hpp"
#include "transfer/vacuum_into.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace tessalytack::library_state {

namespace fs = std::filesystem;

namespace {

enum class Leftover : std::uint8_t { none, file, folder };

// What an entry of the backups folder is, judged by its name and its own type (never a link's
// target).
Leftover leftover_kind(const std::string& name, const struct stat& facts) {
  // The facts come from lstat, so a symbolic link with a matching name is neither a regular file
  // nor a folder and is kept.
  if (S_ISREG(facts.st_mode) && transfer::is_partial_copy_name(name))
    return Leftover::file;
  if (S_ISDIR(facts.st_mode) && name == kStagingFolder)
    return Leftover::folder;
  return Leftover::none;
}

UtcClockTime modified_at(const struct stat& facts) {
  return UtcClockTime(std::chrono::duration_cast<UtcClockTime::duration>(
      std::chrono::seconds(facts.st_mtim.tv_sec) + std::chrono::nanoseconds(facts.st_mtim.tv_nsec)));
}

} // namespace

void keep_data_folders_private(const LibraryPaths& paths) {
  const fs::path folder = paths.library_file.parent_path();
  // A bare file name has no parent path, so there is no folder to name.
  if (folder.empty())
    return;
  for (const fs::path& own :
       {folder, paths.backups_folder, pictures::thumbs_folder(folder), offline::offline_root_in(folder)})
    files::keep_folder_private(own);
}

std::size_t clear_copy_leftovers(const LibraryPaths& paths, UtcClockTime started) {
  std::size_t cleared = 0;
  std::error_code error;
  // An error on opening or advancing ends the sweep quietly, with the count so far.
  for (fs::directory_iterator it(paths.backups_folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    struct stat facts {};
    // An entry changed exactly at the start time is kept too, since it may belong to this run.
    if (::lstat(path.c_str(), &facts) != 0 || modified_at(facts) >= started)
      continue;
    std::error_code failed;
    switch (leftover_kind(path.filename().string(), facts)) {
    case Leftover::file:
      cleared += fs::remove(path, failed) ? 1 : 0;
      break;
    case Leftover::folder:
      // Links inside are removed, never followed.
      fs::remove_all(path, failed);
      // The folder counts as one whatever it held, and as none if part of it could not be removed.
      cleared += failed ? 0 : 1;
      break;
    case Leftover::none:
      break;
    }
  }
  return cleared;
}

} // namespace tessalytack::library_state
