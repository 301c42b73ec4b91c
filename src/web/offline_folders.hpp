// Where offline copies of pages live (the folder "offline" beside the library file, one folder
// per bookmark named by its decimal id), and their removal after bookmarks are deleted for good.
// The holder of the connection.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace tessalytack::web {

// None for a library without a file (in memory or temporary).
[[nodiscard]] std::optional<std::filesystem::path> offline_root(db::Connection& connection);

// Removes each bookmark's folder with everything in it. Nothing is followed out of the folder: a
// symbolic link, in the folder's place or inside it, is unlinked and what it points to stays.
// Anything that cannot be removed is left, silently: the bookmarks are already gone.
void delete_offline_folders(db::Connection& connection, std::span<const std::int64_t> ids);

// The same under a given offline root.
void delete_offline_folders_in(const std::filesystem::path& root, std::span<const std::int64_t> ids);

} // namespace tessalytack::web
