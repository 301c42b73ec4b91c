// What link checks leave behind: the last check of each bookmark in the table link_checks, the
// rule that turns one probe into a stored record, the batch write, and the read side (the summary
// numbers and the three problem lists the link-check page shows). A check row is current for a
// bookmark when it checked the bookmark's present address, or found a move to exactly that address
// (the bookmark took the target); a current row of the second kind counts as ok. Plain values;
// the database functions run with the connection lock held, on the blocking pool.
#pragma once

#include "db/connection.hpp"
#include "net/link_probe.hpp"
#include "records/json_form.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::web {

enum class LinkOutcome : std::uint8_t { ok, gone, moved, failed, local };

// Why a check of a `failed` link did not succeed.
enum class LinkCheckReason : std::uint8_t { timeout, no_site, network, status, redirects };

constexpr auto json_form(std::type_identity<LinkCheckReason>) {
  return records::enumeration<LinkCheckReason>("timeout", "no_site", "network", "status", "redirects");
}

[[nodiscard]] std::string_view outcome_name(LinkOutcome outcome);

// One checked bookmark, as a run hands it to the writer.
struct LinkCheckRecord {
  // The address checked.
  std::string url{};
  // Only for `moved`: the final address.
  std::optional<std::string> target{};
  std::int64_t bookmark_id = 0;
  std::optional<std::uint16_t> status{};
  LinkOutcome outcome = LinkOutcome::ok;
  // Only for `failed`.
  std::optional<LinkCheckReason> reason{};

  bool operator==(const LinkCheckRecord&) const = default;
};

// A redirect that only changes what the URL key ignores (scheme, a leading www, trailing
// slashes, tracking parameters) is no move.
[[nodiscard]] LinkCheckRecord make_link_check_record(std::string_view address, std::int64_t bookmark_id,
                                                     const net::LinkProbe& probe);

// One transaction for the whole batch, stamped `checked_at`; a record whose bookmark row is gone
// stores nothing; a bookmark's earlier row is overwritten in every column. On failure nothing of
// the batch is stored.
[[nodiscard]] std::expected<void, db::DbError>
store_link_check(db::Connection& connection, std::span<const LinkCheckRecord> batch, std::string_view checked_at);

enum class LinkCheckState : std::uint8_t { idle, running, stopped, offline };

constexpr auto json_form(std::type_identity<LinkCheckState>) {
  return records::enumeration<LinkCheckState>("idle", "running", "stopped", "offline");
}

// The last check of one live bookmark's present address that found a problem.
struct LinkCheckResult {
  records::Bookmark bookmark{};
  std::optional<std::uint16_t> status{};
  std::optional<LinkCheckReason> reason{};
  std::optional<std::string> target{};
  // The target is already some bookmark's address (one in the trash too).
  bool conflict = false;
  std::string checked_at{};
};

constexpr auto json_form(std::type_identity<LinkCheckResult>) {
  using R = LinkCheckResult;
  return records::record<R>("LinkCheckResult", records::field("bookmark", &R::bookmark),
                            records::field("status", &R::status), records::field("reason", &R::reason),
                            records::field("target", &R::target), records::field("conflict", &R::conflict),
                            records::field("checked_at", &R::checked_at));
}

// The answer of get_link_check: the state and progress of the current or last run, and what the
// library knows of its links.
struct LinkCheckReport {
  LinkCheckState state = LinkCheckState::idle;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::optional<std::uint32_t> eta_seconds{};
  // When the last run over the whole library finished.
  std::optional<std::string> finished_at{};
  // Live bookmarks; those whose current check is ok, local; those without a current check.
  std::int64_t library = 0;
  std::int64_t open = 0;
  std::int64_t local = 0;
  std::int64_t unchecked = 0;
  std::vector<LinkCheckResult> gone{};
  std::vector<LinkCheckResult> moved{};
  std::vector<LinkCheckResult> failed{};
};

constexpr auto json_form(std::type_identity<LinkCheckReport>) {
  using R = LinkCheckReport;
  return records::record<R>("LinkCheckReport", records::field("state", &R::state), records::field("done", &R::done),
                            records::field("total", &R::total), records::field("eta_seconds", &R::eta_seconds),
                            records::field("finished_at", &R::finished_at), records::field("library", &R::library),
                            records::field("open", &R::open), records::field("local", &R::local),
                            records::field("unchecked", &R::unchecked), records::field("gone", &R::gone),
                            records::field("moved", &R::moved), records::field("failed", &R::failed));
}

// The settings a run keeps: when the interrupted whole-library check began, and when the last
// one finished.
inline constexpr std::string_view kLinkCheckStarted = "link_check_started";
inline constexpr std::string_view kLinkCheckFinished = "link_check_finished";

// A bookmark a run checks.
struct LinkTarget {
  std::int64_t id = 0;
  std::string url{};
  bool operator==(const LinkTarget&) const = default;
};

// Live bookmarks without a current check made at or after `since`: never checked first, then the
// oldest checks, ties by id.
[[nodiscard]] std::expected<std::vector<LinkTarget>, db::DbError> link_targets_since(db::Connection& connection,
                                                                                     std::string_view since);

// The problem list of one outcome (gone, moved or failed): newest check first, ties by id.
[[nodiscard]] std::expected<std::vector<LinkCheckResult>, db::DbError> link_check_report(db::Connection& connection,
                                                                                         LinkOutcome outcome);

// The database's side of the report: `stopped` with the progress of the interrupted whole-library
// check while its start is kept, else `idle` with no progress; never an estimate.
[[nodiscard]] std::expected<LinkCheckReport, db::DbError> link_check_summary(db::Connection& connection);

} // namespace tessalytack::web
