/*
 * Dates copies by their file names and deletes the automatic ones that a calendar rule does not
 * keep. The name readers strip prefix and suffix and leave the strict check to name_stamp_time;
 * the listing functions take such a reader to pick files. copies_to_keep decides on the list
 * without touching the disk, and remove_surplus deletes. The two prune functions share that last
 * step and differ only in the copies they hand over.
 */
#include "transfer/backup_retention.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <system_error>
#include <utility>

namespace tessalytack::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Empty text gives 0, so callers pass fixed-width pieces or rule out empty text first; four
// characters at most keep the value from overflowing.
std::optional<unsigned> digits(std::string_view text) {
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// ISO 8601 week of a day as (week-based year, week): the week belongs to the year of its Thursday.
std::pair<int, unsigned> iso_week(sys_days day) {
  const unsigned weekday_number = weekday(day).iso_encoding();
  // Sunday 2027-01-03 has weekday 7, so its Thursday is three days earlier, 2026-12-31. That is
  // 364 days after New Year, and 364 / 7 + 1 gives week 53 of 2026.
  const sys_days thursday = day + days(4 - static_cast<int>(weekday_number));
  const year week_year = year_month_day(thursday).year();
  const auto since_new_year = (thursday - sys_days(week_year / January / 1)).count();
  return {static_cast<int>(week_year), static_cast<unsigned>(since_new_year / 7 + 1)};
}

} // namespace

std::optional<sys_seconds> name_stamp_time(std::string_view stamp) {
  // The length is tested first, which makes index 8 and the fixed cuts below valid.
  if (stamp.size() != 15 || stamp[8] != '-')
    return std::nullopt;
  const auto y = digits(stamp.substr(0, 4));
  const auto mo = digits(stamp.substr(4, 2));
  const auto d = digits(stamp.substr(6, 2));
  const auto h = digits(stamp.substr(9, 2));
  const auto mi = digits(stamp.substr(11, 2));
  const auto s = digits(stamp.substr(13, 2));
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59)
    return std::nullopt;
  const year_month_day date{year(static_cast<int>(*y)), month(*mo), day(*d)};
  // Catches days such as 30 February, and month or day 00, before the date is turned into a day
  // count.
  if (!date.ok())
    return std::nullopt;
  return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
}

std::optional<sys_seconds> automatic_copy_time(std::string_view file_name) {
  if (!file_name.starts_with(kAutomaticCopyPrefix) || !file_name.ends_with(kCopySuffix))
    return std::nullopt;
  return name_stamp_time(file_name.substr(kAutomaticCopyPrefix.size(),
                                          file_name.size() - kAutomaticCopyPrefix.size() - kCopySuffix.size()));
}

std::optional<sys_seconds> manual_copy_time(std::string_view file_name) {
  if (!file_name.starts_with(kManualCopyPrefix) || !file_name.ends_with(kCopySuffix))
    return std::nullopt;
  const std::string_view middle =
      file_name.substr(kManualCopyPrefix.size(), file_name.size() - kManualCopyPrefix.size() - kCopySuffix.size());
  if (middle.size() > 15) {
    // More than 15 characters guarantee that position 16 is within reach of substr; a bare
    // trailing "-" leaves an empty counter and is refused.
    const std::string_view counter = middle.substr(16);
    if (middle[15] != '-' || counter.empty() || counter.size() > 4 || !digits(counter))
      return std::nullopt;
  }
  return name_stamp_time(middle.substr(0, std::min<std::size_t>(middle.size(), 15)));
}

std::optional<sys_seconds> dated_copy_time(std::string_view file_name) {
  if (auto time = automatic_copy_time(file_name))
    return time;
  return manual_copy_time(file_name);
}

std::vector<DatedCopy> list_copies_dated_by(const fs::path& folder,
                                            std::optional<sys_seconds> (*time_of)(std::string_view file_name)) {
  std::vector<DatedCopy> copies;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error)
    return copies;
  for (const fs::directory_entry& entry : entries) {
    // Names are bytes; one that is not a dated name (UTF-8 or not) is never touched.
    if (const auto time = time_of(entry.path().filename().native()))
      copies.push_back(DatedCopy{entry.path(), *time});
  }
  return copies;
}

std::vector<DatedCopy> list_dated_copies(const fs::path& folder) {
  return list_copies_dated_by(folder, automatic_copy_time);
}

std::vector<bool> copies_to_keep(std::span<const DatedCopy> copies) {
  constexpr std::size_t kDailyCopies = 7;
  constexpr std::size_t kWeeklyCopies = 4;
  // Indexes are sorted rather than the copies, so the answer stays in the caller's order.
  std::vector<std::size_t> newest_first(copies.size());
  std::iota(newest_first.begin(), newest_first.end(), std::size_t{0});
  std::ranges::stable_sort(newest_first, std::greater<>(), [&](std::size_t i) { return copies[i].time; });

  std::vector<bool> kept(copies.size(), false);
  std::set<sys_days> kept_days;
  std::set<std::pair<int, unsigned>> kept_weeks;
  // Read only once seven days are filled, and set by then.
  std::pair<int, unsigned> last_daily_week{};
  for (const std::size_t i : newest_first) {
    const sys_days day = floor<days>(copies[i].time);
    if (kept_days.size() < kDailyCopies) {
      // The first copy met for a day is its newest; insert fails for the day's older ones, which
      // are not kept.
      if (kept_days.insert(day).second) {
        kept[i] = true;
        last_daily_week = iso_week(day);
      }
      continue;
    }
    const auto week = iso_week(day);
    // Pairs compare by year, then week. The strict test skips the week of the oldest daily copy,
    // which is already covered. With a copy on each day up to Sunday 2024-03-10, the daily ones
    // reach back to Monday 4 March, all week 10, and the weekly ones are the Sundays of weeks 9,
    // 8, 7 and 6. The insert comes last so that a week is recorded only when its copy is kept.
    if (kept_weeks.size() < kWeeklyCopies && week < last_daily_week && kept_weeks.insert(week).second)
      kept[i] = true;
  }
  return kept;
}

namespace {

void remove_surplus(std::span<const DatedCopy> copies) {
  // The flags match `copies` index by index, so both must come from the same unchanged list.
  const std::vector<bool> kept = copies_to_keep(copies);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    std::error_code ignored;
    if (!kept[i])
      fs::remove(copies[i].path, ignored);
  }
}

} // namespace

void prune_backup_files(const fs::path& folder) { remove_surplus(list_dated_copies(folder)); }

void prune_folder_copies(const fs::path& folder, std::string_view new_name, std::span<const std::string> own_names) {
  std::vector<DatedCopy> copies = list_dated_copies(folder);
  std::erase_if(copies, [&](const DatedCopy& copy) {
    const std::string& name = copy.path.filename().native();
    return name != new_name && std::ranges::find(own_names, name) == own_names.end();
  });
  // The seven days and four weeks are counted only among the copies left in this list.
  remove_surplus(copies);
}

} // namespace tessalytack::transfer
