#include "transfer/automatic_backup.hpp"

#include "transfer/backup_retention.hpp"
#include "transfer/vacuum_into.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessalytack::transfer {

namespace fs = std::filesystem;

std::string automatic_copy_name(values::UtcTime time) {
  return fmt::format("{}{}{}", kAutomaticCopyPrefix, values::format_name_stamp(time), kCopySuffix);
}

std::expected<fs::path, std::string> make_automatic_backup(db::Connection& connection, const fs::path& backups_folder,
                                                           values::UtcTime now) {
  fs::path copy = backups_folder / automatic_copy_name(now);
  if (auto written = vacuum_into(connection, copy); !written)
    return std::unexpected(std::move(written).error());
  prune_backup_files(backups_folder);
  return copy;
}

bool backups_due(const fs::path& backups_folder, values::UtcTime now) {
  const std::vector<DatedCopy> copies = list_dated_copies(backups_folder);
  if (copies.empty())
    return true;
  const auto newest = std::ranges::max(copies, {}, &DatedCopy::time).time;
  return now - newest >= std::chrono::seconds(86'400);
}

} // namespace tessalytack::transfer
