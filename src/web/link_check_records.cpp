/*
 * Turns the results of link probes into stored checks and reads them back as problem lists, a
 * summary and the addresses still to be checked. make_link_check_record judges one probe, and
 * store_link_check writes a batch in which a newer check replaces the bookmark's older one. The
 * readers compare the address stored with a check to the bookmark's present address, so an edited
 * bookmark outdates its check without any write to link_checks. link_check_summary combines the
 * counts, the progress of a started run and one link_check_report for each kind of problem.
 */
#include "web/link_check_records.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library_db/settings.hpp"
#include "records/bookmark_row.hpp"
#include "url/url_key.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tessalytack::web {
namespace {

// outcome_name indexes this list by the enum's value, so its order must follow LinkOutcome. The
// names are also stored and compared in SQL; changing one would orphan the rows already written.
constexpr std::array<std::string_view, 5> kOutcomeNames{"ok", "gone", "moved", "failed", "local"};
// Used in both directions: store_link_check indexes it by LinkCheckReason, and reason_named turns
// a position back into the enum. The order must follow that enum.
constexpr std::array<std::string_view, 5> kReasonNames{"timeout", "no_site", "network", "status", "redirects"};

// The insert tests that the bookmark still exists, so results of bookmarks deleted during a run
// fall away without failing their batch.
constexpr std::string_view kStoreCheck =
    "INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, status, reason, target) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS (SELECT 1 FROM bookmarks WHERE id = ?1) "
    "ON CONFLICT(bookmark_id) DO UPDATE SET url = excluded.url, checked_at = excluded.checked_at, "
    "outcome = excluded.outcome, status = excluded.status, reason = excluded.reason, target = excluded.target";

// A check is current when it was made for the bookmark's present address, or when it found a move
// and the bookmark has since taken over the target.
#define TT_CURRENT_CHECK "(l.url = b.url OR (l.outcome = 'moved' AND l.target = b.url))"
// Meant for rows that pass the test above: a bookmark that took over the target of its move counts
// as ok, without a new check.
#define TT_EFFECTIVE_OUTCOME "CASE WHEN l.url = b.url THEN l.outcome ELSE 'ok' END"
// The LEFT JOIN keeps bookmarks that have no check. For them the l columns are NULL, and the IS
// NOT NULL test makes the bracket false, so NOT gives true; without it the result would be NULL
// and these bookmarks would be left out.
#define TT_NOT_CURRENT_SINCE                                                                                           \
  "FROM bookmarks b LEFT JOIN link_checks l ON l.bookmark_id = b.id WHERE b.deleted_at IS NULL AND NOT "               \
  "(l.bookmark_id IS NOT NULL AND " TT_CURRENT_CHECK " AND l.checked_at >= ?1)"

// Bookmarks without a check come first, then those with the oldest checks; the id settles ties, so
// the order is the same each time.
constexpr std::string_view kTargetsSince =
    "SELECT b.id, b.url " TT_NOT_CURRENT_SINCE " ORDER BY l.checked_at IS NOT NULL, l.checked_at, b.id";
constexpr std::string_view kRemainingSince = "SELECT count(*) " TT_NOT_CURRENT_SINCE;

// sum() over no rows is NULL, hence the COALESCE; count(*) gives 0 by itself.
constexpr std::string_view kSummaryCounts =
    "SELECT (SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL), "
    "COALESCE(sum(" TT_EFFECTIVE_OUTCOME " = 'ok'), 0), COALESCE(sum(" TT_EFFECTIVE_OUTCOME " = 'local'), 0), "
    "count(*) FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
    "WHERE b.deleted_at IS NULL AND " TT_CURRENT_CHECK;

#undef TT_NOT_CURRENT_SINCE
#undef TT_EFFECTIVE_OUTCOME
#undef TT_CURRENT_CHECK

// Only checks of the present address: a replaced address is no problem any more. The problem
// rows come with their bookmarks' columns from one statement, and the bookmark columns are the
// record's own list, so a problem's bookmark reads exactly as every other bookmark read does.
const std::string& problems_sql() {
  // The test here is narrower than for a current check: only l.url = b.url counts, so a move whose
  // target the bookmark has taken over is no longer listed. The bookmark columns come first and
  // the five check columns follow, in the order in which link_check_report reads them.
  static const std::string sql =
      fmt::format("SELECT {}, p.status, p.reason, p.target, p.conflict, p.checked_at FROM bookmarks JOIN ("
                  "SELECT l.bookmark_id AS problem_id, l.status AS status, l.reason AS reason, l.target AS target, "
                  "l.target IS NOT NULL AND EXISTS (SELECT 1 FROM bookmarks t WHERE t.url = l.target) AS conflict, "
                  "l.checked_at AS checked_at FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
                  "WHERE b.deleted_at IS NULL AND l.url = b.url AND l.outcome = ?1) p ON bookmarks.id = p.problem_id "
                  "ORDER BY p.checked_at DESC, p.problem_id",
                  db::kBookmarkColumns);
  return sql;
}
// The list holds no comma but those between its columns.
constexpr int kBookmarkColumnCount = static_cast<int>(std::ranges::count(db::kBookmarkColumns, ',')) + 1;

LinkCheckRecord failed_with(LinkCheckReason reason) { return {.outcome = LinkOutcome::failed, .reason = reason}; }

LinkCheckRecord record_of(std::string_view address, const net::LinkProbe& probe) {
  switch (probe.kind) {
  case net::LinkProbe::Local:
    return {.outcome = LinkOutcome::local};
  case net::LinkProbe::NoSite:
    return failed_with(LinkCheckReason::no_site);
  case net::LinkProbe::Timeout:
    return failed_with(LinkCheckReason::timeout);
  case net::LinkProbe::Network:
    return failed_with(LinkCheckReason::network);
  case net::LinkProbe::Redirects:
    return failed_with(LinkCheckReason::redirects);
  case net::LinkProbe::Answered:
    break;
  }
  if (probe.status >= 200 && probe.status <= 299) {
    // Only a permanent redirect to an address with a different key is a move; if both keys are
    // equal, the link is ok. A move keeps the status of the first redirect, not the final 2xx one:
    // a 301 that ends in a 200 is stored as 301.
    if (probe.permanent && url::url_key(probe.final_url) != url::url_key(address))
      return {.target = probe.final_url, .status = probe.first_redirect_status, .outcome = LinkOutcome::moved};
    return {.status = probe.status, .outcome = LinkOutcome::ok};
  }
  // Only these two statuses mean gone. Any other status outside 200 to 299, such as 500, is a
  // failure with the reason `status`.
  if (probe.status == 404 || probe.status == 410)
    return {.status = probe.status, .outcome = LinkOutcome::gone};
  return {.status = probe.status, .outcome = LinkOutcome::failed, .reason = LinkCheckReason::status};
}

std::expected<std::optional<std::string>, db::DbError> optional_setting(db::Connection& connection,
                                                                        std::string_view key) {
  auto value = library_db::read_setting(connection, key);
  // A setting that was never written is a normal answer here; other database errors still go to
  // the caller.
  if (!value && value.error().kind == db::DbErrorKind::NoRows)
    return std::nullopt;
  return TRY(std::move(value));
}

std::optional<LinkCheckReason> reason_named(const std::optional<std::string>& name) {
  if (!name)
    return std::nullopt;
  const auto found = std::ranges::find(kReasonNames, *name);
  // A name that is not in the list reads as no reason instead of failing the whole report.
  if (found == kReasonNames.end())
    return std::nullopt;
  return static_cast<LinkCheckReason>(found - kReasonNames.begin());
}

} // namespace

std::string_view outcome_name(LinkOutcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }

LinkCheckRecord make_link_check_record(std::string_view address, std::int64_t bookmark_id,
                                       const net::LinkProbe& probe) {
  LinkCheckRecord record = record_of(address, probe);
  record.url = std::string(address);
  record.bookmark_id = bookmark_id;
  return record;
}

std::expected<void, db::DbError> store_link_check(db::Connection& connection, std::span<const LinkCheckRecord> batch,
                                                  std::string_view checked_at) {
  // One transaction holds the whole batch, and an error returns before the commit. Immediate takes
  // SQLite's write lock at the start, not at the first insert.
  db::Transaction transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  db::CachedStatement statement = TRY(connection.prepare_cached(kStoreCheck));
  for (const LinkCheckRecord& record : batch) {
    // The same statement serves every record, and SQLite takes new bindings only after a reset.
    statement->reset();
    std::optional<std::string_view> reason;
    if (record.reason)
      reason = kReasonNames[static_cast<std::size_t>(*record.reason)];
    TRY(statement->bind_all(record.bookmark_id, record.url, checked_at, outcome_name(record.outcome), record.status,
                            reason, record.target));
    TRY(statement->run());
  }
  return transaction.commit();
}

std::expected<std::vector<LinkTarget>, db::DbError> link_targets_since(db::Connection& connection,
                                                                       std::string_view since) {
  return db::query_rows(
      connection, kTargetsSince,
      [](const db::Row& row) -> std::expected<LinkTarget, db::DbError> {
        return LinkTarget{.id = TRY(row.get<std::int64_t>(0)), .url = TRY(row.get<std::string>(1))};
      },
      since);
}

std::expected<std::vector<LinkCheckResult>, db::DbError> link_check_report(db::Connection& connection,
                                                                           LinkOutcome outcome) {
  db::CachedStatement statement = TRY(connection.prepare_cached(problems_sql()));
  TRY(statement->bind_all(outcome_name(outcome)));
  // Filled in step with results, one entry each per row, so that the tags of all bookmarks can be
  // loaded in one call after the loop.
  std::vector<records::Bookmark> bookmarks;
  std::vector<LinkCheckResult> results;
  while (TRY(statement->step())) {
    const db::Row row = statement->row();
    TRY(records::read_bookmark_row(row, bookmarks.emplace_back()));
    LinkCheckResult& result = results.emplace_back();
    // The check's own columns start right after the bookmark's, at index kBookmarkColumnCount.
    result.status = TRY(row.get<std::optional<std::uint16_t>>(kBookmarkColumnCount));
    result.reason = reason_named(TRY(row.get<std::optional<std::string>>(kBookmarkColumnCount + 1)));
    result.target = TRY(row.get<std::optional<std::string>>(kBookmarkColumnCount + 2));
    result.conflict = TRY(row.get<bool>(kBookmarkColumnCount + 3));
    result.checked_at = TRY(row.get<std::string>(kBookmarkColumnCount + 4));
  }
  TRY(library::tags_of_bookmarks(connection, bookmarks));
  // Pairs the two lists by index, which relies on tags_of_bookmarks leaving the order and number
  // of bookmarks as they were.
  for (std::size_t i = 0; i < results.size(); ++i) {
    results[i].bookmark = std::move(bookmarks[i]);
  }
  return results;
}

std::expected<LinkCheckReport, db::DbError> link_check_summary(db::Connection& connection) {
  LinkCheckReport report;
  const std::vector<std::int64_t> counts =
      TRY(db::query_row(connection, kSummaryCounts, [](const db::Row& row) { return db::read_count_columns(row, 3); }));
  report.library = counts[0];
  report.open = counts[1];
  report.local = counts[2];
  report.unchecked = counts[0] - counts[3];
  // Without a stored start, state, total and done keep their defaults.
  if (const auto started = TRY(optional_setting(connection, kLinkCheckStarted))) {
    const auto remaining = TRY(db::query_value<std::int64_t>(connection, kRemainingSince, *started));
    report.state = LinkCheckState::stopped;
    report.total = static_cast<std::uint32_t>(std::clamp<std::int64_t>(report.library, 0, UINT32_MAX));
    // What is no longer waiting counts as done: with 100 bookmarks and 30 remaining, done is 70.
    // The clamp keeps the 64-bit difference inside the 32-bit field.
    report.done = static_cast<std::uint32_t>(std::clamp<std::int64_t>(report.library - remaining, 0, UINT32_MAX));
  }
  report.finished_at = TRY(optional_setting(connection, kLinkCheckFinished));
  // Each list is a query of its own, limited to one outcome.
  report.gone = TRY(link_check_report(connection, LinkOutcome::gone));
  report.moved = TRY(link_check_report(connection, LinkOutcome::moved));
  report.failed = TRY(link_check_report(connection, LinkOutcome::failed));
  return report;
}

} // namespace tessalytack::web
