/*
 * Writes dated copies of the library into a folder and tells when the next one is due. Both makers
 * take one path: build a name from `now`, let vacuum_into write the file, then thin out copies of
 * the same kind. Dates are read back from the file names, so the name is all that links a copy to
 * the later pruning and to the daily check.
 */
#include "transfer/automatic_backup.hpp"

#include "transfer/backup_retention.hpp"
#include "transfer/vacuum_into.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <tuple>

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
  // Runs only after a successful write, so a failed backup never costs an older copy.
  prune_backup_files(backups_folder);
  return copy;
}

fs::path manual_copy_path(const fs::path& backups_folder, values::UtcTime time) {
  const std::string stamp = values::format_name_stamp(time);
  fs::path path = backups_folder / fmt::format("{}{}{}", kManualCopyPrefix, stamp, kCopySuffix);
  // Two copies in one second keep both: the later one is numbered.
  for (int number = 2; number < 10'000; ++number) {
    // A name that does not exist sets `error`, which ends the search. The link itself is looked
    // at, so a dangling link still counts as taken.
    std::error_code error;
    (void)fs::symlink_status(path, error);
    if (error)
      break;
    // The counter stops at 9999 because manual_copy_time reads back at most four digits.
    path = backups_folder / fmt::format("{}{}-{}{}", kManualCopyPrefix, stamp, number, kCopySuffix);
  }
  return path;
}

namespace {

void prune_manual_copies(const fs::path& folder) {
  std::vector<DatedCopy> copies = list_copies_dated_by(folder, manual_copy_time);
  if (copies.size() <= kManualCopiesKept)
    return;
  // Numbered copies of one second sort by name, so "-10" is newer than "-9" only by its length.
  std::ranges::sort(copies, std::greater<>(), [](const DatedCopy& copy) {
    const std::string& name = copy.path.native();
    return std::tuple(copy.time, name.size(), name);
  });
  // Newest come first, so with 12 copies indexes 10 and 11, the two oldest, are removed.
  for (std::size_t i = kManualCopiesKept; i < copies.size(); ++i) {
    std::error_code ignored;
    fs::remove(copies[i].path, ignored);
  }
}

} // namespace

std::expected<fs::path, std::string> make_manual_backup(db::Connection& connection, const fs::path& backups_folder,
                                                        values::UtcTime now) {
  fs::path copy = manual_copy_path(backups_folder, now);
  if (auto written = vacuum_into(connection, copy); !written)
    return std::unexpected(std::move(written).error());
  prune_manual_copies(backups_folder);
  return copy;
}

bool backups_due(const fs::path& backups_folder, values::UtcTime now) {
  // A copy made by hand counts as the day's copy, as an automatic one does.
  const std::vector<DatedCopy> copies = list_copies_dated_by(backups_folder, dated_copy_time);
  // An unreadable folder also gives an empty list, so it counts as due.
  if (copies.empty())
    return true;
  const auto newest = std::ranges::max(copies, {}, &DatedCopy::time).time;
  return now - newest >= std::chrono::seconds(86'400);
}

} // namespace tessalytack::transfer
