/*
 * Checks the clean-up that turns stored tag names into their clean form by renaming, merging or
 * removing tags, and the log it leaves in app_settings. The fixture inserts tags with plain SQL,
 * so bad names and chosen uids reach the table as written. clean_tag_names returns the number of
 * changes and logs an entry for each; settings_matching reads those entries back, newest first,
 * and leaves out the ones it cannot read. The last tests feed the log directly, to try its size
 * limit and its tolerance for odd values.
 */
#include "library/bookmarks/tag_cleanup.hpp"

#include "library/model_fixture.hpp"
#include "library_db/settings.hpp"
#include "records/json_form.hpp"

#include <gtest/gtest.h>

namespace tessalytack::library {
namespace {

class TagCleanupTest : public ModelTest {
protected:
  std::int64_t tag(const std::string& uid, const std::string& name) {
    checked(db::execute(connection_,
                        "INSERT INTO tags (uid, name, created_at) VALUES (?1, ?2, '2025-01-01T00:00:00.000Z')", uid,
                        name));
    // Has to follow the insert directly, as another insert on this connection would replace the
    // value.
    return connection_.last_insert_rowid();
  }
  void link(std::int64_t bookmark, std::int64_t tag_id) {
    checked(
        db::execute(connection_, "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2)", bookmark, tag_id));
  }
  // Gives one line per tag with uid, name and number of links. The count is a subquery, so a tag
  // without bookmarks still appears, with 0.
  std::vector<std::string> tag_table() {
    return checked(db::query_rows(connection_,
                                  "SELECT t.uid || ' ' || t.name || ' ' || (SELECT count(*) FROM bookmark_tags bt "
                                  "WHERE bt.tag_id = t.id) FROM tags t ORDER BY t.uid",
                                  db::column<std::string>(0)));
  }
  // Stored entries in key order, without their time.
  std::vector<std::string> log() {
    // A key is "tag_cleanup/" (12 characters), a time (24) and a slash, so position 38 is where
    // the running number and uid begin. The time inside the value is removed as well, because it
    // differs from run to run.
    return checked(db::query_rows(connection_,
                                  "SELECT substr(key, 38) || ' ' || json_remove(value, '$.at') FROM app_settings "
                                  "WHERE key GLOB 'tag_cleanup/*' ORDER BY key",
                                  db::column<std::string>(0)));
  }
};

// These sort as text in the order low, middle, high, which decides the tag that survives a merge.
constexpr const char* kLow = "00000000-0000-7000-8000-000000000001";
constexpr const char* kMid = "00000000-0000-7000-8000-000000000002";
constexpr const char* kHigh = "00000000-0000-7000-8000-000000000003";

TEST_F(TagCleanupTest, CleanLibraryWritesNothing) {
  tag(kLow, "travel");
  // A lower-case letter outside ASCII is already clean and must not be rewritten, for example to
  // "ss".
  tag(kMid, "straße");
  EXPECT_EQ(clean_tag_names(connection_).value(), 0u);
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(TagCleanupTest, RenameMergeAndRemove) {
  const std::int64_t a = add(Seed("https://a.test/1"));
  const std::int64_t b = add(Seed("https://a.test/2"));
  const std::int64_t c = add(Seed("https://a.test/3").trashed("2025-05-01T00:00:00.000Z"));
  // The survivor is the smallest UUID, a bad name here: the good "travel" merges into it.
  const std::int64_t travel = tag(kHigh, "travel");
  const std::int64_t capital = tag(kLow, "Travel");
  const std::int64_t spaced = tag(kMid, "travel ");
  // Nothing is left of this name once white space and control characters are gone, so the tag is
  // removed, not renamed.
  const std::int64_t blank = tag("not-a-uuid", " \t\x01 ");
  // Changes to "work notes": lower case, with the two inner spaces made one. No other tag has that
  // name, so it is a plain rename.
  const std::int64_t lone = tag("zz-lone", "Work  Notes");
  link(a, travel);
  link(b, capital);
  link(a, spaced);
  // The third bookmark is in the trash, and its link must move to the survivor all the same.
  link(c, spaced);
  link(b, blank);
  link(a, lone);

  EXPECT_EQ(clean_tag_names(connection_).value(), 5u);
  // The survivor ends with three bookmarks: the first is linked through two of the merged tags but
  // counts once.
  EXPECT_EQ(tag_table(), (std::vector<std::string>{std::string(kLow) + " travel 3", "zz-lone work notes 1"}));
  // The merges are logged before the survivor's own rename, yet already give its final name.
  // Removed and merged entries list the bookmarks that had the tag; a rename lists none, as its
  // links do not change.
  EXPECT_EQ(
      log(),
      (std::vector<std::string>{
          R"(000000/not-a-uuid {"action":"removed","uid":"not-a-uuid","name":" \t\u0001 ","now_named":null,"into":null,"bookmarks":["uid-https://a.test/2"],"more_bookmarks":0})",
          std::string("000001/") + kMid + R"( {"action":"merged","uid":")" + kMid +
              R"(","name":"travel ","now_named":"travel","into":")" + kLow +
              R"(","bookmarks":["uid-https://a.test/1","uid-https://a.test/3"],"more_bookmarks":0})",
          std::string("000002/") + kHigh + R"( {"action":"merged","uid":")" + kHigh +
              R"(","name":"travel","now_named":"travel","into":")" + kLow +
              R"(","bookmarks":["uid-https://a.test/1"],"more_bookmarks":0})",
          std::string("000003/") + kLow + R"( {"action":"renamed","uid":")" + kLow +
              R"(","name":"Travel","now_named":"travel","into":null,"bookmarks":[],"more_bookmarks":0})",
          R"(000004/zz-lone {"action":"renamed","uid":"zz-lone","name":"Work  Notes","now_named":"work notes","into":null,"bookmarks":[],"more_bookmarks":0})",
      }));
  const auto listed = library_db::settings_matching(connection_).value();
  ASSERT_EQ(listed.size(), 5u);
  // The entry with the highest number, 000004, comes first in the listing.
  EXPECT_EQ(listed.front().entry.name, "Work  Notes");
}

TEST_F(TagCleanupTest, AnEmptyNameIsRemoved) {
  const std::int64_t a = add(Seed("https://a.test/1"));
  link(a, tag(kLow, ""));
  tag(kMid, "kept");
  EXPECT_EQ(clean_tag_names(connection_).value(), 1u);
  EXPECT_EQ(tag_table(), std::vector<std::string>{std::string(kMid) + " kept 0"});
  EXPECT_EQ(
      log(),
      std::vector<std::string>{
          std::string("000000/") + kLow + R"( {"action":"removed","uid":")" + kLow +
          R"(","name":"","now_named":null,"into":null,"bookmarks":["uid-https://a.test/1"],"more_bookmarks":0})"});
}

TEST_F(TagCleanupTest, MergeOfATagOn250Bookmarks) {
  tag(kLow, "travel");
  const std::int64_t bad = tag(kMid, "TRAVEL");
  // One transaction for the whole loop saves SQLite a commit for each insert.
  sql("BEGIN");
  for (int i = 0; i < 250; ++i)
    link(add(Seed("https://a.test/" + std::to_string(1000 + i))), bad);
  sql("COMMIT");
  EXPECT_EQ(clean_tag_names(connection_).value(), 1u);
  const auto stored = library_db::settings_matching(connection_).value();
  ASSERT_EQ(stored.size(), 1u);
  // An entry names at most 200 bookmarks and counts the rest: 250 gives 200 and 50.
  EXPECT_EQ(stored[0].entry.bookmarks.count, 200u);
  EXPECT_EQ(stored[0].entry.more_bookmarks, 50u);
  EXPECT_EQ(checked(db::query_value<std::string>(
                connection_,
                "SELECT json_extract(value, '$.bookmarks[0]') FROM app_settings WHERE key GLOB 'tag_cleanup/*'")),
            "uid-https://a.test/1000");
  // The limit applies to the log entry alone; all 250 links have moved.
  EXPECT_EQ(tag_table(), std::vector<std::string>{std::string(kLow) + " travel 250"});
}

TEST_F(TagCleanupTest, LogKeepsTheNewestThousand) {
  // Two runs of 600 make 1200 entries, 200 above the limit.
  std::vector<records::ActivityEntry> run(600);
  for (std::size_t i = 0; i < run.size(); ++i)
    run[i] = {.at = "2025-01-01T00:00:00.000Z",
              .action = records::ActivityAction::removed,
              .uid = "u" + std::to_string(i),
              .name = "n",
              .now_named = std::nullopt,
              .into = std::nullopt,
              .bookmarks = {},
              .more_bookmarks = 0};
  // Callers log inside their own transaction.
  sql("BEGIN");
  ASSERT_TRUE(log_tag_cleanup(connection_, run));
  // The new time gives the second run keys of its own, which sort after those of the first.
  for (auto& entry : run)
    entry.at = "2025-02-01T00:00:00.000Z";
  ASSERT_TRUE(log_tag_cleanup(connection_, run));
  sql("COMMIT");
  EXPECT_EQ(log().size(), 1000u);
  // Times sort as text, so the smallest key is the oldest entry. Numbers 0 to 199 of the January
  // run were dropped, which leaves 200 as the first.
  EXPECT_EQ(checked(db::query_value<std::string>(connection_,
                                                 "SELECT min(key) FROM app_settings WHERE key GLOB 'tag_cleanup/*'")),
            "tag_cleanup/2025-01-01T00:00:00.000Z/000200/u200");
}

TEST_F(TagCleanupTest, UnreadableLogRowsAreLeftOut) {
  struct Row {
    const char* value;
    bool listed;
  };
  // Missing fields, unknown fields and wrong types for uid or into are tolerated. The action must
  // be a known one in its exact spelling, as text or as an object with a single key.
  // more_bookmarks must be a whole number that fits 64 unsigned bits; the large value here is 2 to
  // the power of 64, one too many.
  const Row rows[] = {
      {R"({"action":"removed"})", true},
      {R"({"action":{"merged":null},"name":"A\u00a0b","bookmarks":[1,2],"more_bookmarks":3})", true},
      {R"({"action":"renamed","extra":{"deep":[1]},"uid":7,"into":false})", true},
      {"not json", false},
      {"", false},
      {"[]", false},
      {"{}", false},
      {R"({"action":"vanished"})", false},
      {R"({"action":"RENAMED"})", false},
      {R"({"action":{"merged":null,"removed":null}})", false},
      {R"({"action":"renamed","more_bookmarks":-1})", false},
      {R"({"action":"renamed","more_bookmarks":1.5})", false},
      {R"({"action":"renamed","more_bookmarks":"3"})", false},
      {R"({"action":"renamed","more_bookmarks":18446744073709551616})", false},
      {R"({"action":"renamed","bookmarks":"x"})", false},
      {R"({"action":"renamed","name":5})", false},
      {R"({"action":"renamed","now_named":[]})", false},
      {R"({"action":"renamed","action":"removed"})", false},
      {R"({"action":"renamed"} trailing)", false},
  };
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Starting at 100000 keeps the number at six digits, so the keys sort in the order of the
    // rows.
    const std::string key = "tag_cleanup/2025-01-01T00:00:00.000Z/" + std::to_string(100000 + i) + "/u";
    checked(library_db::write_setting(connection_, key, rows[i].value));
    // Putting each key in front builds the newest-first order that the listing has to match.
    if (rows[i].listed)
      expected.insert(expected.begin(), key);
  }
  // A value stored as a blob by some other writer is no text to read.
  checked(db::execute(connection_, "INSERT INTO app_settings (key, value) VALUES ('tag_cleanup/zz', X'7B7D')"));

  const auto listed = checked(library_db::settings_matching(connection_));
  std::vector<std::string> keys;
  for (const auto& row : listed)
    keys.push_back(row.key);
  EXPECT_EQ(keys, expected);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].entry.action, records::ActivityAction::merged);
  // The elements are counted whatever their type; here they are numbers, not uids.
  EXPECT_EQ(listed[1].entry.bookmarks.count, 2u);
  EXPECT_EQ(listed[1].entry.more_bookmarks, 3u);
  // The oldest entry comes last and holds nothing but its action, so the time reads as empty text
  // and now_named as absent.
  EXPECT_EQ(listed[2].entry.at, "");
  EXPECT_EQ(listed[2].entry.now_named, std::nullopt);
}

} // namespace
} // namespace tessalytack::library
