#include "transfer/vacuum_into.hpp"

#include "base/files.hpp"
#include "db/rows.hpp"
#include "sync/store/library_state.hpp"
#include "transfer/backup_copies.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace tessalytack::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialSuffix = ".db.partial";

std::expected<void, std::string> leave_out_library_key(const fs::path& copy) {
  auto opened = db::Connection::open(copy, db::OpenMode::ReadWrite);
  if (!opened)
    return std::unexpected(std::move(opened).error().message);
  if (auto left_out = sync::leave_out_library_key(*opened); !left_out)
    return std::unexpected(left_out.error().message());
  return {};
}

} // namespace

bool is_partial_copy_name(std::string_view file_name) {
  if (!file_name.starts_with(kCopyPrefix))
    return false;
  return std::ranges::any_of(std::array<std::string_view, 4>{"", "-journal", "-wal", "-shm"},
                             [&](std::string_view beside) {
                               return file_name.ends_with(beside) &&
                                      file_name.substr(0, file_name.size() - beside.size()).ends_with(kPartialSuffix);
                             });
}

std::expected<void, std::string> vacuum_into(db::Connection& connection, const fs::path& target) {
  const fs::path folder = target.parent_path();
  if (folder.empty())
    return std::unexpected(std::string("backup path has no folder"));
  std::error_code error = files::create_private_folders(folder);
  if (error)
    return std::unexpected(error.message());

  fs::path partial = target;
  partial.replace_extension(kPartialSuffix.substr(1));
  // VACUUM INTO refuses a target that already holds data: a leftover of a crash goes first.
  fs::remove(partial, error);
  // A copy holds what the library holds, so it is made private before SQLite writes into it; an
  // empty file is a target VACUUM INTO accepts.
  if (error = files::create_private_file(partial); error)
    return std::unexpected(error.message());

  if (auto copied = db::execute(connection, "VACUUM INTO ?1", partial.string()); !copied) {
    fs::remove(partial, error);
    return std::unexpected(std::move(copied).error().message);
  }
  // The library key of an older library stays on this machine: no copy carries it.
  if (auto stripped = leave_out_library_key(partial); !stripped) {
    fs::remove(partial, error);
    return std::unexpected(std::move(stripped).error());
  }
  fs::rename(partial, target, error);
  if (error) {
    std::string message = error.message();
    fs::remove(partial, error);
    return std::unexpected(std::move(message));
  }
  // The copy is in its place only once the folder's entries are on the device.
  if (auto synced = files::sync_folder(folder); !synced)
    return std::unexpected(synced.error().describe());
  return {};
}

} // namespace tessalytack::transfer
