/*
 * Names, describes, totals and thins out the library copies in a backups folder. For the listing,
 * list_backup_files filters by name, parse_backup_file_name describes the file, and
 * count_copy_bookmarks then opens it as a database. Automatic and hand-made copies are dated by
 * their names, others in the listing by modification time. The before-restore copies have a
 * naming, dating and pruning path of their own, which must agree on one name format.
 */
#include "transfer/backup_copies.hpp"

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "transfer/backup_retention.hpp"
#include "url/percent_encode.hpp"
#include "values/timestamp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <thread>

namespace tessalytack::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The repaired text can differ from the name on disk, so callers use it only to match and date;
// file access goes through the original path.
std::string name_text(const fs::path& path) {
  std::string text;
  url::append_utf8_repaired(text, path.filename().native());
  return text;
}

bool is_copy_name(std::string_view name) { return name.starts_with(kCopyPrefix) && name.ends_with(kCopySuffix); }

// Empty text gives 0 and overflow is not checked; the one caller passes three characters.
std::optional<int> number(std::string_view digits) {
  int value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The calendar fields of a time read without zone.
std::tm fields_of(sys_seconds time) {
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, so 2024-03-05 becomes 124, 2 and 5.
  fields.tm_year = static_cast<int>(date.year()) - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  fields.tm_hour = static_cast<int>(clock.hours().count());
  fields.tm_min = static_cast<int>(clock.minutes().count());
  fields.tm_sec = static_cast<int>(clock.seconds().count());
  return fields;
}

// A wall-clock time of this computer as UTC: the earlier instant when the clock passes it twice,
// none when the clock skips it.
std::optional<sys_seconds> local_to_utc(const std::tm& fields) {
  std::optional<sys_seconds> earliest;
  // Both daylight-saving readings are tried, because a time the clock passes twice is valid under
  // each.
  for (const int dst : {1, 0}) {
    // mktime rewrites its argument, so each try starts from a fresh copy.
    std::tm guess = fields;
    guess.tm_isdst = dst;
    const std::time_t instant = std::mktime(&guess);
    if (instant == static_cast<std::time_t>(-1))
      continue;
    // mktime shifts a time that does not fit instead of refusing it. Converting back exposes this:
    // 02:30 on a night when the clock jumps from 02:00 to 03:00 comes back as another hour and is
    // dropped.
    std::tm back{};
    localtime_r(&instant, &back);
    if (back.tm_year != fields.tm_year || back.tm_mon != fields.tm_mon || back.tm_mday != fields.tm_mday ||
        back.tm_hour != fields.tm_hour || back.tm_min != fields.tm_min || back.tm_sec != fields.tm_sec)
      continue;
    const sys_seconds time{seconds(instant)};
    // If the clock falls back from UTC+2 to UTC+1, 02:30 is both 00:30 and 01:30 UTC; 00:30 is
    // kept.
    if (!earliest || time < *earliest)
      earliest = time;
  }
  return earliest;
}

std::optional<sys_seconds> modified_time(const fs::path& path) {
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(path, error);
  if (error)
    return std::nullopt;
  // The file clock may have another epoch than the system clock, hence the conversion before
  // cutting to whole seconds.
  return floor<seconds>(fs::file_time_type::clock::to_sys(written));
}

} // namespace

// No prefix here is the start of another, so the order of the tests does not matter. The suffix is
// not checked.
records::BackupKind backup_kind(std::string_view file_name) {
  if (file_name.starts_with(kAutomaticCopyPrefix))
    return records::BackupKind::automatic;
  if (file_name.starts_with(kManualCopyPrefix))
    return records::BackupKind::manual;
  if (file_name.starts_with(kBeforeRestorePrefix))
    return records::BackupKind::before_restore;
  if (file_name.starts_with(kBeforeUpdatePrefix))
    return records::BackupKind::before_update;
  return records::BackupKind::other;
}

fs::path backup_copy_name(const fs::path& backups_folder) {
  for (;;) {
    // One clock reading feeds both the stamp and the milliseconds, so the two parts cannot come
    // from different seconds.
    const auto now = floor<milliseconds>(system_clock::now());
    const auto stamp = values::format_name_stamp(now);
    // At 10:15:00.042 this is 42, padded to "042" below, which keeps the fixed length that
    // before_restore_time expects.
    const auto millis = (now.time_since_epoch() % seconds(1)).count();
    fs::path candidate = backups_folder / fmt::format("{}{}{:03}Z{}", kBeforeRestorePrefix, stamp, millis, kCopySuffix);
    std::error_code error;
    (void)fs::symlink_status(candidate, error);
    // A missing file reports an error, so the name is free. Any other lookup failure ends the loop
    // too, instead of retrying for ever.
    if (error)
      return candidate;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

std::optional<sys_time<milliseconds>> before_restore_time(std::string_view file_name) {
  if (!file_name.starts_with(kBeforeRestorePrefix) || !file_name.ends_with(kCopySuffix))
    return std::nullopt;
  // The prefix ends in "-" and the suffix starts with ".", so they cannot overlap and the length
  // cannot go below zero.
  const std::string_view middle = file_name.substr(kBeforeRestorePrefix.size(),
                                                   file_name.size() - kBeforeRestorePrefix.size() - kCopySuffix.size());
  // 15 characters of stamp, three digits and "Z" make 19: "20240305-101500042Z" is 10:15:00.042
  // UTC.
  if (middle.size() == 19 && middle.back() == 'Z') {
    const auto millis = number(middle.substr(15, 3));
    if (const auto utc = name_stamp_time(middle.substr(0, 15)); utc && millis)
      return *utc + milliseconds(*millis);
  }
  // Only a 15-character stamp passes here, so a malformed 19-character name ends with no time. The
  // parsed value is just a carrier for calendar fields until local_to_utc places it in the local
  // zone.
  if (const auto wall = name_stamp_time(middle))
    if (const auto utc = local_to_utc(fields_of(*wall)))
      return *utc;
  return std::nullopt;
}

void prune_old_copies(const fs::path& backups_folder) {
  struct Copy {
    std::optional<sys_time<milliseconds>> time;
    fs::path path;
  };
  std::vector<Copy> copies;
  std::error_code error;
  fs::directory_iterator entries(backups_folder, error);
  if (error)
    return;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().native();
    if (!url::is_valid_utf8(name) || !name.starts_with(kBeforeRestorePrefix) || !name.ends_with(kCopySuffix))
      continue;
    // A copy without a readable time is still collected, so it takes part in the count and can be
    // removed.
    copies.push_back(Copy{before_restore_time(name), entry.path()});
  }
  if (copies.size() <= 2)
    return;
  // An absent time sorts first, so an unreadable name goes before any dated copy.
  std::ranges::sort(copies, {}, [](const Copy& copy) { return std::tie(copy.time, copy.path); });
  // With five copies, indexes 0 to 2 go and the last two stay. Equal times are ordered by path, so
  // the choice does not depend on the folder's order.
  for (std::size_t i = 0; i + 2 < copies.size(); ++i) {
    std::error_code ignored;
    fs::remove(copies[i].path, ignored);
    fs::path wal = copies[i].path;
    // Appended to the full name, giving "….db-wal", the name SQLite uses for a database's
    // write-ahead log. Such names fail the suffix test above and are never counted as copies.
    wal += "-wal";
    fs::remove(wal, ignored);
  }
}

std::optional<records::BackupEntry> parse_backup_file_name(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!url::is_valid_utf8(name))
    return std::nullopt;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error)
    return std::nullopt;
  // Only a regular file is asked for its size; a folder with a matching name is listed with 0
  // bytes.
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
  if (error)
    return std::nullopt;
  // Before-restore and before-update names give no time here, so those copies show their
  // modification time.
  std::optional<sys_seconds> time = dated_copy_time(name);
  if (!time)
    time = modified_time(path);
  if (!time)
    return std::nullopt;
  return records::BackupEntry{.file_name = name,
                              .kind = backup_kind(name),
                              .created_at = values::format_timestamp(*time),
                              .bytes = static_cast<std::uint64_t>(size),
                              .bookmarks = std::nullopt};
}

std::optional<std::uint32_t> count_copy_bookmarks(const fs::path& path) {
  auto connection = db::Connection::open(path, db::OpenMode::ReadOnly);
  if (!connection)
    return std::nullopt;
  // A copy in the folder may come from anywhere: its views and triggers get no function that
  // is not harmless.
  if (!connection->execute_batch("PRAGMA trusted_schema = OFF"))
    return std::nullopt;
  // Rows with `deleted_at` set are left out of the count.
  const auto count =
      db::query_value<std::uint32_t>(*connection, "SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL");
  if (!count)
    return std::nullopt;
  return *count;
}

std::vector<records::BackupEntry> list_backup_files(const fs::path& backups_folder) {
  std::vector<records::BackupEntry> entries;
  std::error_code error;
  fs::directory_iterator folder(backups_folder, error);
  if (error)
    return entries;
  // increment takes the error code, so a failure partway keeps the entries gathered so far instead
  // of throwing.
  for (auto it = fs::begin(folder); it != fs::end(folder); it.increment(error)) {
    if (error)
      break;
    if (!is_copy_name(name_text(it->path())))
      continue;
    auto entry = parse_backup_file_name(it->path());
    if (!entry)
      continue;
    // A copy that cannot be opened or counted stays in the list, only without a number.
    entry->bookmarks = count_copy_bookmarks(it->path());
    entries.push_back(std::move(*entry));
  }
  std::ranges::stable_sort(entries, std::greater<>(), &records::BackupEntry::created_at);
  return entries;
}

std::optional<fs::path> backup_file_path(const fs::path& backups_folder, std::string_view file_name) {
  const fs::path name(file_name);
  // A name with a folder part differs from its own last component: "sub/tessalytack.x.db" is
  // refused. A NUL is refused because system calls stop reading there, so the file opened would
  // not be the one whose suffix was checked.
  if (file_name.find('\0') != std::string_view::npos || name.filename().native() != file_name ||
      !is_copy_name(file_name))
    return std::nullopt;
  fs::path path = backups_folder / name;
  std::error_code error;
  if (!fs::is_regular_file(path, error))
    return std::nullopt;
  return path;
}

records::DataSummary data_summary(const fs::path& library_file, const fs::path& backups_folder) {
  records::DataSummary summary;
  std::string folder;
  url::append_utf8_repaired(folder, library_file.parent_path().native());
  summary.library_folder = std::move(folder);
  std::string backups;
  url::append_utf8_repaired(backups, backups_folder.native());
  summary.backups_folder = std::move(backups);

  std::optional<sys_seconds> newest;
  std::error_code error;
  fs::directory_iterator entries(backups_folder, error);
  if (error)
    return summary;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error)
      break;
    const std::string name = name_text(it->path());
    if (!is_copy_name(name))
      continue;
    // Counted before the size is read, so a copy whose size is unavailable still counts but adds
    // no bytes.
    ++summary.copies;
    std::error_code unknown;
    const std::uintmax_t size = fs::file_size(it->path(), unknown);
    if (!unknown)
      summary.bytes += static_cast<std::uint64_t>(size);
    // Only automatic and hand-made copies move the last-copy time; there is no fall back to
    // modification time as in the listing.
    if (const auto time = dated_copy_time(name); time && (!newest || *time > *newest))
      newest = time;
  }
  if (newest)
    summary.last_copy = values::format_timestamp(*newest);
  return summary;
}

} // namespace tessalytack::transfer
