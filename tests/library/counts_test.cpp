/*
 * Checks the sidebar's twelve numbers, the tag and domain lists and the all-favourite check
 * against libraries the tests fill row by row. Two tests hold sidebar_counts to fixed JSON, one
 * for an empty library and one for a small mixed one. A third lets a library grow through a table
 * of steps and, after each step, compares sidebar_counts with plain_counts, which runs the plain
 * statements below. Both sides are compared as JSON text, so a mismatch prints the numbers side by
 * side. A change to what a number means has to reach the plain statement and the fixed JSON as
 * well as the fast read.
 */
#include "library/bookmarks/counts.hpp"

#include "library/duplicates/duplicates.hpp"
#include "library/model_fixture.hpp"
#include "records/json_form.hpp"
#include "values/id_text.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tessalytack::library {
namespace {

// The counts read the plain way, one statement per number, each as its definition says; the
// sidebar's faster reads must give exactly these.
constexpr std::string_view kPlainLibraryCounts =
    "SELECT (SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL), "
    "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL AND is_favorite = 1), "
    "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL AND triaged_at IS NULL), "
    "(SELECT max(created_at) FROM bookmarks WHERE deleted_at IS NULL AND triaged_at IS NULL), "
    "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL AND triaged_at IS NULL AND source IN ('import', "
    "'list')), "
    "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NOT NULL), "
    "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL AND source = 'feed')";
// A key is a group when two or more live rows share it and at least one of them has no dismissal
// for the same key and uid. Rows without a key are filtered out first, since GROUP BY would
// otherwise gather the NULLs into one large group. The ordering has no effect on the count.
constexpr std::string_view kPlainGroupCount =
    "SELECT count(*) FROM (SELECT g.url_key FROM (SELECT url_key, MAX(created_at) AS newest FROM bookmarks "
    "WHERE deleted_at IS NULL AND url_key IS NOT NULL GROUP BY url_key HAVING count(*) > 1) g "
    "WHERE EXISTS (SELECT 1 FROM bookmarks b WHERE b.url_key = g.url_key AND b.deleted_at IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM duplicates_dismissed d WHERE d.url_key = b.url_key AND d.uid = b.uid)) "
    "ORDER BY g.newest DESC, g.url_key)";
// A check counts only while it speaks of the bookmark's present address. If the checked address is
// still the bookmark's, its own outcome decides; if the bookmark has since taken the target of a
// move, the CASE reads it as 'ok' and it drops out. A bookmark now at /taken whose check says
// /before moved to /taken is therefore no problem. Checks of other addresses fail the WHERE.
constexpr std::string_view kPlainLinkProblems =
    "SELECT count(*) FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
    "WHERE b.deleted_at IS NULL AND (l.url = b.url OR (l.outcome = 'moved' AND l.target = b.url)) "
    "AND CASE WHEN l.url = b.url THEN l.outcome ELSE 'ok' END IN ('gone', 'moved')";
// The IS NULL test yields 1 or 0, so its sum is the number of unread rows. Over no rows sum gives
// NULL, which COALESCE turns into 0.
constexpr std::string_view kPlainReading = "SELECT count(*), COALESCE(sum(read_at IS NULL), 0) FROM bookmarks "
                                           "WHERE reading_at IS NOT NULL AND deleted_at IS NULL";
// The join is there for deleted_at alone: a copy whose bookmark is in the trash is not counted.
constexpr std::string_view kPlainOffline =
    "SELECT count(*) FROM offline_copies o JOIN bookmarks b ON b.id = o.bookmark_id WHERE b.deleted_at IS NULL";

// One row fills seven of the fields; four more statements then set the other five. A failed read
// is not folded into a zero here but goes through checked.
records::Counts plain_counts(db::Connection& connection) {
  records::Counts counts = checked(db::query_row(
      connection, kPlainLibraryCounts, [](const db::Row& row) -> std::expected<records::Counts, db::DbError> {
        // max over an empty inbox is NULL, so the column is read as an optional and stays empty
        // instead of turning into a blank text.
        const std::optional<std::string> newest = TRY(row.get<std::optional<std::string>>(3));
        // The column numbers follow the order of the SELECT list, so moving a subquery means
        // renumbering here. Column 3 was read above, which is why the numbers jump from 2 to 4.
        return records::Counts{.total = TRY(row.get<std::int64_t>(0)),
                               .favorites = TRY(row.get<std::int64_t>(1)),
                               .inbox = TRY(row.get<std::int64_t>(2)),
                               .inbox_newest = newest,
                               .inbox_imported = TRY(row.get<std::int64_t>(4)),
                               .trash = TRY(row.get<std::int64_t>(5)),
                               .feed = TRY(row.get<std::int64_t>(6))};
      }));
  counts.duplicates = checked(db::query_value<std::int64_t>(connection, kPlainGroupCount));
  counts.links = checked(db::query_value<std::int64_t>(connection, kPlainLinkProblems));
  // Both columns come back as one list, with all live reading rows first and the unread ones
  // second.
  const std::vector<std::int64_t> reading = checked(
      db::query_row(connection, kPlainReading, [](const db::Row& row) { return db::read_count_columns(row, 1); }));
  counts.reading = reading[0];
  counts.reading_unread = reading[1];
  counts.offline = checked(db::query_value<std::int64_t>(connection, kPlainOffline));
  return counts;
}

// With no rows, the numbers must be 0 and not NULL, only the newest inbox time may be null, and
// the two lists must be empty arrays.
TEST_F(ModelTest, CountsOfAnEmptyLibrary) {
  const auto counts = sidebar_counts(connection_);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(records::to_json_text(*counts),
            R"({"total":0,"favorites":0,"inbox":0,"inbox_newest":null,"inbox_imported":0,"trash":0,)"
            R"("duplicates":0,"links":0,"reading":0,"reading_unread":0,"offline":0,"feed":0})");
  EXPECT_EQ(records::to_json_text(domain_counts(connection_).value()), "[]");
  EXPECT_EQ(records::to_json_text(tags_with_counts(connection_).value()), "[]");
}

TEST_F(ModelTest, TwelveCounts) {
  // Inbox favourite, imported and feed rows, a triaged feed row, reading rows, a trashed row.
  const std::int64_t inbox_fav =
      add(Seed("https://a.test/1").created("2025-03-01T00:00:00.000Z").key("a.test/1").fav().inbox());
  // Sharing the key a.test/1 with the row above makes the one duplicate group. It also supplies
  // the newest inbox time, 2025-03-05, and the single imported inbox row.
  add(Seed("https://a.test/1/").created("2025-03-05T00:00:00.000Z").key("a.test/1").inbox().from("import"));
  add(Seed("https://a.test/feed").inbox().from("feed"));
  // Triaged and unread on the reading list, so it adds to feed, reading and reading_unread but not
  // to inbox.
  const std::int64_t moved = add(Seed("https://b.test/2").from("feed").reading("2025-04-01T00:00:00.000Z"));
  const std::int64_t gone =
      add(Seed("https://b.test/3").reading("2025-04-01T00:00:00.000Z").read("2025-04-02T00:00:00.000Z"));
  const std::int64_t taken = add(Seed("https://b.test/new"));
  // The trashed row is a favourite, in the inbox, on the reading list and created in September,
  // later than the other dated rows. A read that forgot deleted_at would give favorites 2, inbox
  // 4, reading 3 and a September inbox_newest.
  const std::int64_t trashed = add(Seed("https://c.test/4")
                                       .created("2025-09-01T00:00:00.000Z")
                                       .fav()
                                       .inbox()
                                       .trashed("2025-05-01T00:00:00.000Z")
                                       .reading("2025-04-01T00:00:00.000Z"));
  // Five checks, of which two count. The first two match their bookmark's address and are moved
  // and gone. The third bookmark already sits at the move's target, the fourth is trashed, and the
  // fifth check is of an address its bookmark does not have.
  checked(db::execute(connection_,
                      "INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, target) VALUES "
                      "(?1, 'https://b.test/2', '2025-01-01T00:00:00.000Z', 'moved', 'https://b.test/2b'), "
                      "(?2, 'https://b.test/3', '2025-01-01T00:00:00.000Z', 'gone', NULL), "
                      "(?3, 'https://b.test/old', '2025-01-01T00:00:00.000Z', 'moved', 'https://b.test/new'), "
                      "(?4, 'https://c.test/4', '2025-01-01T00:00:00.000Z', 'gone', NULL), "
                      "(?5, 'https://a.test/other', '2025-01-01T00:00:00.000Z', 'gone', NULL)",
                      moved, gone, taken, trashed, inbox_fav));
  // One copy belongs to a live bookmark and one to the trashed one, so offline is 1.
  checked(db::execute(connection_,
                      "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) VALUES "
                      "(?1, '2025-01-01T00:00:00.000Z', 'u', 1, 0, 1), (?2, '2025-01-01T00:00:00.000Z', 'u', 1, 0, 1)",
                      gone, trashed));

  const auto counts = sidebar_counts(connection_);
  ASSERT_TRUE(counts) << counts.error().message;
  // The total of 6 is the seven rows less the trashed one. Feed is 2 because the inbox feed row
  // and the triaged one both count, and reading_unread is 1 because only one of the two live
  // reading rows has no read time.
  EXPECT_EQ(records::to_json_text(*counts),
            R"({"total":6,"favorites":1,"inbox":3,"inbox_newest":"2025-03-05T00:00:00.000Z","inbox_imported":1,)"
            R"("trash":1,"duplicates":1,"links":2,"reading":2,"reading_unread":1,"offline":1,"feed":2})");
}

// A library built up step by step; after every step the sidebar must agree with the plain reads.
TEST_F(ModelTest, SidebarCountsAgreeWithThePlainReads) {
  // Both times have the same fixed-width form, so comparing them as text orders them as times: t1
  // is before t2.
  const std::string t1 = "2025-03-01T00:00:00.000Z";
  const std::string t2 = "2025-06-01T00:00:00.000Z";
  const auto keyed = [&](const std::string& url, const std::string& key) { return add(Seed(url).key(key)); };
  const auto dismiss = [&](const std::string& key, std::vector<std::int64_t> ids) {
    checked(library::dismiss_duplicate_rows(connection_, key, ids));
  };
  // These ids outlive the steps that set them, because later steps dismiss, trash or restore the
  // same rows. The lambdas hold them by reference and run only in the loop below, so a step has to
  // stay after the ones whose ids it uses.
  std::int64_t k1a = 0, k1b = 0, k3a = 0, k5a = 0, k5b = 0, k8a = 0, k8b = 0, k8c = 0;
  std::int64_t feed_trashed = 0, k2_trashed = 0;

  // Each change adds to the library the earlier ones left; nothing is reset in between. The step
  // text only names the case when a comparison fails.
  const struct {
    const char* step;
    std::function<void()> change;
  } steps[] = {
      {"an empty library", [] {}},
      {"views of every kind",
       [&] {
         // The rows cross source, inbox, favourite, reading and trash, so a filter missing from
         // one count meets a row it should have left out. The imported but triaged row, for
         // example, belongs in total and not in inbox_imported.
         add(Seed("https://v.test/fav-inbox").created(t1).fav().inbox());
         add(Seed("https://v.test/imported").created(t1).inbox().from("import"));
         add(Seed("https://v.test/listed").inbox().from("list"));
         add(Seed("https://v.test/imported-triaged").from("import"));
         add(Seed("https://v.test/feed-inbox").inbox().from("feed"));
         add(Seed("https://v.test/feed").from("feed").fav());
         feed_trashed = add(Seed("https://v.test/feed-trashed").from("feed").trashed(t2));
         add(Seed("https://v.test/trashed-inbox").created(t2).fav().inbox().trashed(t2));
         add(Seed("https://v.test/unread").reading(t1));
         add(Seed("https://v.test/read").reading(t1).read(t2));
         add(Seed("https://v.test/trashed-reading").reading(t1).trashed(t2));
       }},
      {"shared keys",
       [&] {
         // After this step two groups stand, k1 and k3. k2 has a single live member, since its
         // other one is in the trash, and K1 differs from k1 in case alone to show that both reads
         // compare keys alike.
         k1a = keyed("https://d.test/1a", "k1");
         k1b = keyed("https://d.test/1b", "k1");
         keyed("https://d.test/2a", "k2");
         k2_trashed = add(Seed("https://d.test/2b").key("k2").trashed(t2));
         k3a = keyed("https://d.test/3a", "k3");
         keyed("https://d.test/3b", "k3");
         keyed("https://d.test/3c", "k3");
         keyed("https://d.test/K1", "K1");
         // Two rows without a key must not pair up with each other.
         add(Seed("https://d.test/nokey-a"));
         add(Seed("https://d.test/nokey-b"));
         // The same bytes as text and as a blob are two keys.
         keyed("https://d.test/4a", "zz");
         sql("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, url_key) VALUES "
             "('blob-key', 'https://d.test/4b', 't', 'd.test', '2025-01-01T00:00:00.000Z', "
             "'2025-01-01T00:00:00.000Z', CAST('zz' AS BLOB))");
       }},
      {"a group dismissed whole",
       [&] {
         // No live member of k1 is left without a dismissal, so the group goes, though both
         // bookmarks stay live.
         dismiss("k1", {k1a, k1b});
       }},
      {"a group dismissed in part", [&] { dismiss("k3", {k3a}); }},
      {"a new member of a dismissed group", [&] { keyed("https://d.test/1c", "k1"); }},
      {"a dismissal under a key the bookmark no longer has",
       [&] {
         // Both k5 rows are dismissed, then one moves to k7. That leaves k5 with one live row, too
         // few for a group, while k7 has two. The old dismissal names k5, so it does not hide the
         // moved row under k7.
         k5a = keyed("https://d.test/5a", "k5");
         k5b = keyed("https://d.test/5b", "k5");
         dismiss("k5", {k5a, k5b});
         keyed("https://d.test/7a", "k7");
         // The key is changed by a bare UPDATE so that the dismissal stays behind under k5.
         checked(db::execute(connection_, "UPDATE bookmarks SET url_key = 'k7' WHERE id = ?1", k5b));
       }},
      {"the undismissed member of a group trashed",
       [&] {
         // While k8c is live and undismissed it keeps the group shown. Trashing it leaves two live
         // members, both dismissed, so the group must go although it still has enough rows.
         k8a = keyed("https://d.test/8a", "k8");
         k8b = keyed("https://d.test/8b", "k8");
         k8c = keyed("https://d.test/8c", "k8");
         dismiss("k8", {k8a, k8b});
         checked(db::execute(connection_, "UPDATE bookmarks SET deleted_at = ?1 WHERE id = ?2", t2, k8c));
       }},
      {"link checks and offline copies",
       [&] {
         // Adds a bookmark at url with a check made of checked_url. Passing two different
         // addresses gives a check that predates a change of the bookmark's address.
         const auto checked_as = [&](const std::string& url, const std::string& checked_url, const char* outcome,
                                     std::optional<std::string> target, bool trashed) {
           Seed seed(url);
           if (trashed)
             seed.trashed(t2);
           const std::int64_t id = add(seed);
           checked(db::execute(connection_,
                               "INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, target) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)",
                               id, checked_url, t1, outcome, target));
           return id;
         };
         // Of the seven checks only the live gone and moved ones count, so links becomes 2. The
         // outcomes ok and failed are no problems, the next two checks are of former addresses,
         // and the last bookmark is in the trash.
         const std::int64_t gone = checked_as("https://l.test/gone", "https://l.test/gone", "gone", {}, false);
         checked_as("https://l.test/moved", "https://l.test/moved", "moved", "https://l.test/there", false);
         checked_as("https://l.test/ok", "https://l.test/ok", "ok", {}, false);
         checked_as("https://l.test/failed", "https://l.test/failed", "failed", {}, false);
         checked_as("https://l.test/taken", "https://l.test/before", "moved", "https://l.test/taken", false);
         checked_as("https://l.test/changed", "https://l.test/earlier", "gone", {}, false);
         const std::int64_t trashed = checked_as("https://l.test/trashed", "https://l.test/trashed", "gone", {}, true);
         for (const std::int64_t id : {gone, k1a, trashed})
           checked(db::execute(connection_,
                               "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) "
                               "VALUES (?1, ?2, 'u', 1, 0, 1)",
                               id, t1));
       }},
      {"bookmarks restored from the trash",
       [&] {
         // The feed row lifts feed from 2 to 3, and the second k2 row gives that key two live
         // members, making it a group for the first time.
         checked(db::execute(connection_, "UPDATE bookmarks SET deleted_at = NULL WHERE id IN (?1, ?2)", feed_trashed,
                             k2_trashed));
       }},
  };
  // A failed read ends the test, while a mere difference is reported and the later steps still
  // run.
  for (const auto& step : steps) {
    step.change();
    const auto counts = sidebar_counts(connection_);
    ASSERT_TRUE(counts) << step.step << ": " << counts.error().message;
    EXPECT_EQ(records::to_json_text(*counts), records::to_json_text(plain_counts(connection_))) << step.step;
  }
  // The steps leave every number above zero, so none of them agreed by being empty.
  const records::Json last = records::to_json(plain_counts(connection_));
  // The newest inbox time is the one text among the values; the rest must be above zero.
  for (const auto& [name, value] : last.items())
    EXPECT_TRUE(value.is_string() || value.get<std::int64_t>() > 0) << name;
}

// Tags and domains count live bookmarks only. The trashed row would otherwise raise zeta and beta
// to 3 and bring in trash-only and c.test, and the tag inserted by hand has no bookmark at all.
TEST_F(ModelTest, TagAndDomainLists) {
  add(Seed("https://a.test/1").site("a.test").tagged({"zeta", "beta"}));
  add(Seed("https://a.test/2").site("a.test").tagged({"alpha", "zeta"}));
  add(Seed("https://b.test/1").site("b.test").tagged({"alpha", "beta"}));
  add(Seed("https://c.test/1")
          .site("c.test")
          .trashed("2025-05-01T00:00:00.000Z")
          .tagged({"trash-only", "zeta", "beta"}));
  sql("INSERT INTO tags (uid, name, created_at) VALUES ('unused', 'unused', '2025-01-01T00:00:00.000Z')");

  std::vector<std::pair<std::string, std::int64_t>> tags;
  // The list is moved into a variable first, so the loop does not depend on how long the temporary
  // result lives.
  const std::vector<records::TagCount> listed = tags_with_counts(connection_).value();
  for (const records::TagCount& tag : listed)
    tags.emplace_back(tag.name, tag.count.value());
  // All three tags have the count 2, so the order seen here is by name.
  EXPECT_EQ(tags, (std::vector<std::pair<std::string, std::int64_t>>{{"alpha", 2}, {"beta", 2}, {"zeta", 2}}));

  EXPECT_EQ(records::to_json_text(domain_counts(connection_).value()),
            R"([{"domain":"a.test","count":2},{"domain":"b.test","count":1}])");
}

// The answer is true when at least one id is a live bookmark and every live one is a favourite.
// Trashed and unknown ids are passed over, so {fav, trashed_plain} comes down to fav and is true,
// while a list with no live bookmark is false. Repeated ids change nothing.
TEST_F(ModelTest, AllFavorite) {
  const std::int64_t fav = add(Seed("https://a.test/1").fav());
  const std::int64_t plain = add(Seed("https://a.test/2"));
  const std::int64_t trashed_plain = add(Seed("https://a.test/3").trashed("2025-05-01T00:00:00.000Z"));
  const std::int64_t trashed_fav = add(Seed("https://a.test/4").fav().trashed("2025-05-01T00:00:00.000Z"));
  const struct {
    std::vector<std::int64_t> ids;
    bool expected;
  } cases[] = {
      {{}, false},
      {{trashed_fav, trashed_plain}, false},
      {{999}, false},
      {{fav, trashed_plain}, true},
      {{fav, fav, 999}, true},
      {{fav, plain}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(all_favorite_check(connection_, c.ids).value(), c.expected) << values::ids_to_json(c.ids);
}

} // namespace
} // namespace tessalytack::library
