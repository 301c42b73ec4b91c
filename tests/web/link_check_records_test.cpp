/*
 * Follows a link-check result from probe to report: a probe becomes a record, a batch of records
 * is written to link_checks, and the summary is computed from that table together with the
 * bookmarks and two settings. The first test needs no database; the others share the fixture's
 * library, adding bookmarks first because records refer to them by id. A stored check counts only
 * while it fits the bookmark's current address, and much of the summary test turns on that rule.
 * Its later steps build on the rows and settings left by the earlier ones, so they cannot be
 * reordered.
 */
#include "web/link_check_records.hpp"

#include "library/bookmarks/counts.hpp"
#include "library/bookmarks/link_redirect.hpp"
#include "library/model_fixture.hpp"
#include "library_db/settings.hpp"
#include "net/link_probes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tessalytack;
using library::checked;
using library::Seed;
using net::LinkProbe;
using tessalytack::testing::answered;
using web::LinkCheckReason;
using web::LinkCheckRecord;
using web::LinkOutcome;

namespace {

// Only 404 and 410 make a link gone; the other error answers, and a redirect status as the final
// answer, are failures with reason status. A move needs permanent hops and a final address whose
// key differs from the bookmark's, and it stores the redirect's status: 308 in the table, not the
// 200 that the target gave. Probes that got no answer leave the status empty.
TEST(LinkCheckRecords, EachProbeBecomesItsStoredRecord) {
  const std::string page = "http://example.com/page";
  const struct {
    LinkProbe probe;
    LinkCheckRecord expected;
  } cases[] = {
      {answered(page, 200), {.status = 200, .outcome = LinkOutcome::ok}},
      {answered(page, 204, 302), {.status = 204, .outcome = LinkOutcome::ok}},
      // Scheme, a leading www and a trailing slash are not part of the key: no move.
      {answered("https://www.example.com/page/", 200, 301, true), {.status = 200, .outcome = LinkOutcome::ok}},
      {answered("https://example.com/elsewhere", 200, 308, true),
       {.target = "https://example.com/elsewhere", .status = 308, .outcome = LinkOutcome::moved}},
      // Not every hop was permanent: the address stays.
      {answered("https://example.com/elsewhere", 200, 301, false), {.status = 200, .outcome = LinkOutcome::ok}},
      {answered(page, 404), {.status = 404, .outcome = LinkOutcome::gone}},
      {answered(page, 410), {.status = 410, .outcome = LinkOutcome::gone}},
      {answered(page, 500), {.status = 500, .outcome = LinkOutcome::failed, .reason = LinkCheckReason::status}},
      {answered(page, 301), {.status = 301, .outcome = LinkOutcome::failed, .reason = LinkCheckReason::status}},
      {{.kind = LinkProbe::Local}, {.outcome = LinkOutcome::local}},
      {{.kind = LinkProbe::NoSite}, {.outcome = LinkOutcome::failed, .reason = LinkCheckReason::no_site}},
      {{.kind = LinkProbe::Timeout}, {.outcome = LinkOutcome::failed, .reason = LinkCheckReason::timeout}},
      {{.kind = LinkProbe::Network}, {.outcome = LinkOutcome::failed, .reason = LinkCheckReason::network}},
      {{.kind = LinkProbe::Redirects}, {.outcome = LinkOutcome::failed, .reason = LinkCheckReason::redirects}},
  };
  for (const auto& each : cases) {
    // Address and id are the same for all rows, so the table leaves them out and they are filled
    // in here. The address is also what final_url is compared with to detect a move.
    LinkCheckRecord expected = each.expected;
    expected.url = page;
    expected.bookmark_id = 7;
    EXPECT_EQ(web::make_link_check_record(page, 7, each.probe), expected)
        << int(each.probe.kind) << " " << each.probe.final_url << " " << each.probe.status;
  }
}

class LinkChecksTest : public library::ModelTest {
protected:
  // One row of link_checks as the database holds it. The outcome and reason stay text, so the
  // tests also pin the words written to the table, such as "no_site". The optional fields are NULL
  // where they do not apply: an ok check has no reason, a time-out no status.
  struct Stored {
    std::int64_t id;
    std::string url, checked_at, outcome;
    std::optional<std::int64_t> status;
    std::optional<std::string> reason, target;
    bool operator==(const Stored&) const = default;
  };
  // Sorted by bookmark id, so that tests can compare whole lists and take the first row by index.
  std::vector<Stored> stored() {
    return checked(
        db::query_rows(connection_,
                       "SELECT bookmark_id, url, checked_at, outcome, status, reason, target FROM link_checks "
                       "ORDER BY bookmark_id",
                       [](const db::Row& row) -> std::expected<Stored, db::DbError> {
                         return Stored{TRY(row.get<std::int64_t>(0)),
                                       TRY(row.get<std::string>(1)),
                                       TRY(row.get<std::string>(2)),
                                       TRY(row.get<std::string>(3)),
                                       TRY(row.get<std::optional<std::int64_t>>(4)),
                                       TRY(row.get<std::optional<std::string>>(5)),
                                       TRY(row.get<std::optional<std::string>>(6))};
                       }));
  }
  // For writes expected to succeed; one time applies to the whole batch. A test of a failing write
  // calls store_link_check itself to get at the result.
  void store(std::vector<LinkCheckRecord> batch, const char* at) {
    checked(web::store_link_check(connection_, batch, at));
  }
  // Keeps the order of the results, so comparing the ids also checks how a list is sorted.
  static std::vector<std::int64_t> ids_of(const std::vector<web::LinkCheckResult>& results) {
    std::vector<std::int64_t> ids;
    for (const auto& each : results)
      ids.push_back(each.bookmark.id);
    return ids;
  }
};

TEST_F(LinkChecksTest, ABatchStoresItsRecordsAndOverwritesEarlierChecks) {
  const std::int64_t a = add(Seed("https://a.test/"));
  const std::int64_t b = add(Seed("https://b.test/"));
  // Has to get id 3, as the third bookmark added to an empty library: the trigger further down
  // names that number literally.
  const std::int64_t c = add(Seed("https://c.test/"));
  // Stands for a bookmark deleted while its link was being checked. Its record is dropped without
  // failing the batch, so a and c are still stored.
  sql("DELETE FROM bookmarks WHERE url = 'https://b.test/'");
  store({{.url = "https://a.test/",
          .target = "https://a.test/new",
          .bookmark_id = a,
          .status = 301,
          .outcome = LinkOutcome::moved},
         {.url = "https://b.test/", .bookmark_id = b, .status = 200, .outcome = LinkOutcome::ok},
         {.url = "https://c.test/",
          .bookmark_id = c,
          .outcome = LinkOutcome::failed,
          .reason = LinkCheckReason::no_site}},
        "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(stored(), (std::vector<Stored>{
                          {a, "https://a.test/", "2026-01-01T00:00:00.000Z", "moved", 301, {}, "https://a.test/new"},
                          {c, "https://c.test/", "2026-01-01T00:00:00.000Z", "failed", {}, "no_site", {}},
                      }));

  // A second check replaces every column, clearing what the first left.
  store({{.url = "https://a.test/", .bookmark_id = a, .status = 200, .outcome = LinkOutcome::ok},
         {.url = "https://c.test/", .bookmark_id = c, .status = 404, .outcome = LinkOutcome::gone}},
        "2026-01-02T00:00:00.000Z");
  // An empty batch is accepted and changes nothing: the rows below keep the time of 2 January.
  store({}, "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(stored(), (std::vector<Stored>{
                          {a, "https://a.test/", "2026-01-02T00:00:00.000Z", "ok", 200, {}, {}},
                          {c, "https://c.test/", "2026-01-02T00:00:00.000Z", "gone", 404, {}, {}},
                      }));

  // A write that fails halfway leaves nothing of its batch.
  sql("CREATE TEMP TRIGGER refuse_c BEFORE UPDATE ON link_checks WHEN NEW.bookmark_id = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The record for a comes first and is acceptable; the one for c then hits the trigger. The
  // trigger fires on UPDATE, so this relies on the store updating an existing row: replacing it by
  // delete and insert would pass the trigger by.
  const auto failed = web::store_link_check(
      connection_,
      std::vector<LinkCheckRecord>{{.url = "https://a.test/", .bookmark_id = a, .outcome = LinkOutcome::local},
                                   {.url = "https://c.test/", .bookmark_id = c, .outcome = LinkOutcome::local}},
      "2026-01-04T00:00:00.000Z");
  ASSERT_FALSE(failed);
  // Row 0 is a. It would read "local" if the first half of the batch had been kept.
  EXPECT_EQ(stored()[0].outcome, "ok");
}

// The seeds give nine bookmarks outside the trash, one or two for each way a check can count. The
// two trashed ones test opposite things: one has a check that must not be reported, the other has
// no check but holds an address that a move wants.
TEST_F(LinkChecksTest, SummaryListsAndCountsFollowTheCurrentAddress) {
  const std::int64_t ok = add(Seed("https://ok.test/"));
  const std::int64_t gone_old = add(Seed("https://gone.test/old"));
  const std::int64_t gone_new = add(Seed("https://gone.test/new"));
  const std::int64_t moved = add(Seed("https://moved.test/a"));
  const std::int64_t taken = add(Seed("https://taken.test/a"));
  add(Seed("https://taken.test/b").trashed("2025-06-01T00:00:00.000Z"));
  const std::int64_t failed = add(Seed("https://failed.test/"));
  const std::int64_t local = add(Seed("http://10.0.0.1/"));
  const std::int64_t changed = add(Seed("https://changed.test/now"));
  const std::int64_t trashed = add(Seed("https://trashed.test/").trashed("2025-06-01T00:00:00.000Z"));
  const std::int64_t never = add(Seed("https://never.test/"));
  store({{.url = "https://ok.test/", .bookmark_id = ok, .status = 200, .outcome = LinkOutcome::ok},
         {.url = "https://gone.test/old", .bookmark_id = gone_old, .status = 404, .outcome = LinkOutcome::gone},
         {.url = "https://moved.test/a",
          .target = "https://moved.test/b",
          .bookmark_id = moved,
          .status = 301,
          .outcome = LinkOutcome::moved},
         {.url = "https://taken.test/a",
          .target = "https://taken.test/b",
          .bookmark_id = taken,
          .status = 308,
          .outcome = LinkOutcome::moved},
         {.url = "https://failed.test/",
          .bookmark_id = failed,
          .outcome = LinkOutcome::failed,
          .reason = LinkCheckReason::timeout},
         {.url = "http://10.0.0.1/", .bookmark_id = local, .outcome = LinkOutcome::local},
         // Checked before its address changed: not current.
         {.url = "https://changed.test/then", .bookmark_id = changed, .status = 404, .outcome = LinkOutcome::gone},
         {.url = "https://trashed.test/", .bookmark_id = trashed, .status = 404, .outcome = LinkOutcome::gone}},
        "2026-01-01T00:00:00.000Z");
  // A day later than the rest. This puts gone_new ahead in the list of gone links and later makes
  // it the only check that is current since the resumed start.
  store({{.url = "https://gone.test/new", .bookmark_id = gone_new, .status = 410, .outcome = LinkOutcome::gone}},
        "2026-01-02T00:00:00.000Z");

  auto report = checked(web::link_check_summary(connection_));
  // No start is stored in the settings yet, so there is no run to report and the progress counts
  // stay at 0.
  EXPECT_EQ(report.state, web::LinkCheckState::idle);
  EXPECT_EQ(report.done, 0U);
  EXPECT_EQ(report.total, 0U);
  // Each bookmark outside the trash falls into one group: 1 open, 1 local, 2 unchecked, 2 gone, 2
  // moved and 1 failed make 9.
  EXPECT_EQ(report.library, 9);
  EXPECT_EQ(report.open, 1);
  EXPECT_EQ(report.local, 1);
  // The bookmark never checked and the one whose check was for an earlier address. The latter's
  // 404 therefore does not appear among the gone links.
  EXPECT_EQ(report.unchecked, 2);
  EXPECT_EQ(report.finished_at, std::nullopt);
  // Newest check first, although gone_new has the higher id. The trashed bookmark's 404 is left
  // out.
  EXPECT_EQ(ids_of(report.gone), (std::vector<std::int64_t>{gone_new, gone_old}));
  EXPECT_EQ(ids_of(report.moved), (std::vector<std::int64_t>{moved, taken}));
  EXPECT_EQ(ids_of(report.failed), (std::vector<std::int64_t>{failed}));
  EXPECT_FALSE(report.moved[0].conflict);
  // The target of this move belongs to a bookmark in the trash, which still counts as holding the
  // address.
  EXPECT_TRUE(report.moved[1].conflict);
  EXPECT_EQ(report.moved[0].target, "https://moved.test/b");
  EXPECT_EQ(report.moved[0].status, 301);
  EXPECT_EQ(report.failed[0].reason, LinkCheckReason::timeout);
  EXPECT_EQ(report.gone[0].checked_at, "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(report.gone[0].bookmark.url, "https://gone.test/new");
  // Four, although the three lists hold five entries together, so this number cannot be had by
  // adding up their sizes.
  EXPECT_EQ(checked(library::count_link_problems(connection_)), 4);

  // Once the moved bookmark took its new address, its check counts as ok.
  const auto replaced = checked(library::apply_link_redirect(connection_, std::vector<std::int64_t>{moved, taken}));
  // The skipped one is taken, whose new address is in use; it stays in the moved list below.
  EXPECT_EQ(replaced.skipped, 1U);
  report = checked(web::link_check_summary(connection_));
  // The moved bookmark joins the ok one without a new check. Its stored check names the old
  // address but has the current one as target, so it is not unchecked either, and that count stays
  // at 2.
  EXPECT_EQ(report.open, 2);
  EXPECT_EQ(report.unchecked, 2);
  EXPECT_EQ(ids_of(report.moved), (std::vector<std::int64_t>{taken}));
  EXPECT_EQ(checked(library::count_link_problems(connection_)), 3);

  // An interrupted whole-library check: what is current since its start counts as done.
  checked(library_db::write_setting(connection_, web::kLinkCheckStarted, "2026-01-02T00:00:00.000Z"));
  // Earlier than the start, as left by a whole run before the interrupted one. It is still
  // reported as the last finish while the state is stopped.
  checked(library_db::write_setting(connection_, web::kLinkCheckFinished, "2025-12-01T00:00:00.000Z"));
  report = checked(web::link_check_summary(connection_));
  EXPECT_EQ(report.state, web::LinkCheckState::stopped);
  EXPECT_EQ(report.total, 9U);
  // Only gone_new, checked exactly at the start time: a check from that very moment counts as
  // done. The others date from the day before.
  EXPECT_EQ(report.done, 1U);
  EXPECT_EQ(report.finished_at, "2025-12-01T00:00:00.000Z");
  EXPECT_EQ(report.eta_seconds, std::nullopt);

  // Never checked first, then the oldest checks (the moved one by its old check), ties by id.
  const auto targets = checked(web::link_targets_since(connection_, "2026-01-02T00:00:00.000Z"));
  std::vector<std::int64_t> order;
  for (const auto& each : targets)
    order.push_back(each.id);
  // Eight of the nine: gone_new is current since the start and drops out. The never checked
  // bookmark leads despite having the highest id, while changed keeps its place by the date of its
  // check, although that check was for another address.
  EXPECT_EQ(order, (std::vector<std::int64_t>{never, ok, gone_old, moved, taken, failed, local, changed}));
}

// With no bookmarks and no settings the summary must equal a default report, not fail.
TEST_F(LinkChecksTest, AnEmptyLibraryHasNothingToReport) {
  const auto report = checked(web::link_check_summary(connection_));
  EXPECT_EQ(records::to_json(report), records::to_json(web::LinkCheckReport{}));
  // Compares the exact text, so renaming, adding or reordering a field breaks it. Missing values
  // appear as null and empty lists as [], rather than being left out.
  EXPECT_EQ(
      records::to_json(report).dump(),
      R"({"state":"idle","done":0,"total":0,"eta_seconds":null,"finished_at":null,"library":0,"open":0,"local":0,"unchecked":0,"gone":[],"moved":[],"failed":[]})");
}

} // namespace
