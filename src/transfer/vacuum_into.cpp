#include "transfer/vacuum_into.hpp"

#include "base/files.hpp"
#include "db/rows.hpp"

#include <system_error>

namespace tessalytack::transfer {

namespace fs = std::filesystem;

std::expected<void, std::string> vacuum_into(db::Connection& connection, const fs::path& target) {
  const fs::path folder = target.parent_path();
  if (folder.empty())
    return std::unexpected(std::string("backup path has no folder"));
  std::error_code error = files::create_private_folders(folder);
  if (error)
    return std::unexpected(error.message());

  fs::path partial = target;
  partial.replace_extension("db.partial");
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
  fs::rename(partial, target, error);
  if (error) {
    std::string message = error.message();
    fs::remove(partial, error);
    return std::unexpected(std::move(message));
  }
  return {};
}

} // namespace tessalytack::transfer
