#include "web/offline_folders.hpp"

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tessalytack::web {
namespace {

// Removes `name` inside the open folder `parent` without following a symbolic link anywhere:
// every step opens relative to a folder already held, with O_NOFOLLOW, so a link swapped in
// during the walk is unlinked rather than entered.
void remove_at(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0)
    return;
  const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0)
    return;
  DIR* listing = ::fdopendir(folder);
  if (listing == nullptr) {
    ::close(folder);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..")
      names.emplace_back(entry_name);
  }
  for (const auto& child : names)
    remove_at(folder, child.c_str());
  ::closedir(listing);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

std::optional<std::filesystem::path> offline_root(db::Connection& connection) {
  const char* file = sqlite3_db_filename(connection.handle(), "main");
  if (file == nullptr || *file == '\0')
    return std::nullopt;
  const std::filesystem::path library(file);
  if (!library.has_parent_path())
    return std::nullopt;
  return library.parent_path() / "offline";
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

} // namespace tessalytack::web
