#include "offline/offline_folders.hpp"

#include "db/connection_options.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tessalytack::offline {

// Every step opens relative to a folder already held, with O_NOFOLLOW, so a link swapped in
// during the walk is unlinked rather than entered.
void remove_at(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0)
    return;
  const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0)
    return;
  for (const auto& child : entry_names(folder))
    remove_at(folder, child.c_str());
  ::close(folder);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

std::vector<std::string> entry_names(int folder) {
  std::vector<std::string> names;
  // The listing reads through a descriptor of its own, so the caller's stays open and usable.
  const int own = ::dup(folder);
  if (own < 0)
    return names;
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    ::close(own);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

std::optional<std::filesystem::path> offline_root(db::Connection& connection) {
  const auto library = db::main_file(connection);
  if (!library || !library->has_parent_path())
    return std::nullopt;
  return offline_root_in(library->parent_path());
}

std::filesystem::path offline_root_in(const std::filesystem::path& library_folder) {
  return library_folder / "offline";
}

void delete_offline_folders(db::Connection& connection, std::span<const std::int64_t> ids) {
  if (ids.empty())
    return;
  if (const auto root = offline_root(connection))
    delete_offline_folders_in(*root, ids);
}

void delete_offline_folders_in(const std::filesystem::path& root, std::span<const std::int64_t> ids) {
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return;
  for (const std::int64_t id : ids)
    remove_at(folder, std::to_string(id).c_str());
  ::close(folder);
}

} // namespace tessalytack::offline
