#include "library/bookmarks/reading.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library_db/settings.hpp"
#include "values/id_text.hpp"
#include "values/white_space.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

namespace tessalytack::library {
namespace {

constexpr std::string_view kMarkAtEnd = "reading_mark_at_end";
constexpr std::string_view kKeepDays = "reading_keep_days";

// A failed read counts as a missing setting: these settings never fail their reader.
std::optional<std::string> read_text_setting(db::Connection& connection, std::string_view key) {
  auto value = library_db::read_setting(connection, key);
  return value ? std::optional(std::move(*value)) : std::nullopt;
}

// An optional sign, then one or more ASCII digits and nothing else, fitting in 64 bits.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  // `from_chars` takes a leading '-' itself but no '+', so only a '+' is taken off here.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus)
    text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-'))
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// About 1,970 years: a keep time this long reaches back before any time a library holds.
constexpr std::int64_t kLargestKeepDays = 719'162;

} // namespace

bool read_reading_mark_at_end(db::Connection& connection) {
  return read_text_setting(connection, kMarkAtEnd) != "false";
}

std::expected<void, db::DbError> write_reading_mark_at_end(db::Connection& connection, bool enabled) {
  TRY(library_db::write_setting(connection, kMarkAtEnd, enabled ? "true" : "false"));
  return {};
}

std::int64_t read_reading_keep_days(db::Connection& connection) {
  const std::optional<std::string> stored = read_text_setting(connection, kKeepDays);
  if (!stored)
    return kDefaultReadingKeepDays;
  const std::optional<std::int64_t> days = parse_signed_decimal(values::trim_white_space(*stored));
  return days && *days >= 0 ? *days : kDefaultReadingKeepDays;
}

std::expected<records::Bookmark, db::DbError> set_reading_progress_row(db::Connection& connection, std::int64_t id,
                                                                       double progress) {
  return set_reading_progress_row(connection, id, progress, values::now_timestamp());
}

std::expected<records::Bookmark, db::DbError> set_reading_progress_row(db::Connection& connection, std::int64_t id,
                                                                       double progress, std::string_view now) {
  // A NaN has no place in 0..1 and would be stored as NULL; it counts as no progress.
  const double clamped = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
  const bool mark = read_reading_mark_at_end(connection);
  TRY(db::execute(connection,
                  "UPDATE bookmarks SET reading_progress = ?2,\n"
                  "read_at = CASE WHEN ?2 >= 1 AND ?4 THEN COALESCE(read_at, ?3) ELSE read_at END,\n"
                  "updated_at = ?3, revision = revision + 1\n"
                  "WHERE id = ?1 AND deleted_at IS NULL\n"
                  "AND (reading_progress IS NOT ?2 OR (?2 >= 1 AND ?4 AND read_at IS NULL))",
                  id, clamped, now, mark));
  return bookmark_by_id(connection, id);
}

std::expected<std::vector<std::int64_t>, db::DbError> tidy_reading(db::Connection& connection, values::UtcTime now) {
  const std::int64_t days = read_reading_keep_days(connection);
  // A keep time longer than the calendar tidies nothing rather than stopping the chore.
  if (days > kLargestKeepDays)
    return std::vector<std::int64_t>{};
  const std::string cutoff = values::format_timestamp(now - std::chrono::seconds(days * 86'400));
  db::Transaction transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  std::vector<std::int64_t> ids = TRY(db::query_rows(connection,
                                                     "SELECT id FROM bookmarks WHERE reading_at IS NOT NULL AND "
                                                     "deleted_at IS NULL AND read_at IS NOT NULL AND read_at <= ?1",
                                                     db::column<std::int64_t>(0), cutoff));
  TRY(db::execute(connection,
                  "UPDATE bookmarks SET reading_at = NULL, updated_at = ?2, revision = revision + 1 "
                  "WHERE id IN (SELECT value FROM json_each(?1))",
                  values::ids_to_json(ids), values::format_timestamp(now)));
  TRY(transaction.commit());
  return ids;
}

} // namespace tessalytack::library
