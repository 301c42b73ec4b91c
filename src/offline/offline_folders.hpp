// Where offline copies of pages live (the folder "offline" beside the library file, one folder
// per bookmark named by its decimal id), and their removal after bookmarks are deleted for good.
// The holder of the connection.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::offline {

// None for a library without a file (in memory or temporary).
[[nodiscard]] std::optional<std::filesystem::path> offline_root(db::Connection& connection);

// "offline" in the library's folder.
[[nodiscard]] std::filesystem::path offline_root_in(const std::filesystem::path& library_folder);

// Removes each bookmark's folder with everything in it. Nothing is followed out of the folder: a
// symbolic link, in the folder's place or inside it, is unlinked and what it points to stays.
// Anything that cannot be removed is left, silently: the bookmarks are already gone.
void delete_offline_folders(db::Connection& connection, std::span<const std::int64_t> ids);

// Removes the entry `name` of the open folder `parent`, a folder with everything in it. A
// symbolic link is unlinked, never followed. Failures are silent.
void remove_at(int parent, const char* name);

// The names in the open folder, without "." and ".."; none when it cannot be listed.
[[nodiscard]] std::vector<std::string> entry_names(int folder);

// The same under a given offline root.
void delete_offline_folders_in(const std::filesystem::path& root, std::span<const std::int64_t> ids);

} // namespace tessalytack::offline
