/*
 * Checks that a bookmark whose link check found it moved takes the check's target as its address,
 * and that undo gives the old one back. The tests seed bookmarks and link_checks rows through the
 * fixture, pass a list of ids to replace_addresses, and compare its JSON answer, the stored
 * columns and the undo journal. A check counts only while the URL it tested is still the
 * bookmark's own, so seeding and checking come before replacing. Bookmarks that cannot be replaced
 * are counted as skipped, while a database error fails the whole call.
 */
#include "library/bookmarks/address_replacement.hpp"

#include "library/bookmarks/counts.hpp"
#include "library/model_fixture.hpp"
#include "library/undo/undo.hpp"
#include "records/json_form.hpp"
#include "url/url_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessalytack::library {
namespace {

// The columns a replacement writes. Equality covers all four, so an equal revision also rules out
// a write that put the same values back.
struct Address {
  std::string url;
  std::optional<std::string> url_key;
  std::string domain;
  std::int64_t revision = 0;
  friend bool operator==(const Address&, const Address&) = default;
};

class ReplaceTest : public ModelTest {
protected:
  // The stored key is computed from the same URL that the check is said to have tested, so the row
  // starts out consistent. An empty target is stored as NULL.
  std::int64_t moved(const std::string& from, const std::optional<std::string>& to, const char* outcome = "moved") {
    const std::int64_t id = add(Seed(from).site("old.test").key(url::url_key(from)));
    check(id, from, to, outcome);
    return id;
  }
  // Takes the tested URL apart from the bookmark's own, since a replacement depends on the two
  // being equal.
  void check(std::int64_t id, const std::string& tested, const std::optional<std::string>& target,
             const char* outcome = "moved") {
    checked(db::execute(connection_,
                        "INSERT OR REPLACE INTO link_checks (bookmark_id, url, checked_at, outcome, target) "
                        "VALUES (?1, ?2, '2025-01-01T00:00:00.000Z', ?3, ?4)",
                        id, tested, outcome, target));
  }
  Address address(std::int64_t id) {
    return checked(db::query_row(
        connection_, "SELECT url, url_key, domain, revision FROM bookmarks WHERE id = ?1",
        [](const db::Row& row) -> std::expected<Address, db::DbError> {
          return Address{TRY(row.get<std::string>(0)), TRY(row.get<std::optional<std::string>>(1)),
                         TRY(row.get<std::string>(2)), TRY(row.get<std::int64_t>(3))};
        },
        id));
  }
  // A failure comes back as text too, so a test that expects an answer shows the database message
  // in its mismatch instead of reading a value that is not there.
  std::string replace(std::vector<std::int64_t> ids) {
    const auto done = replace_addresses(journal_, connection_, ids);
    if (!done)
      return "error: " + done.error().message;
    return records::to_json_text(done->answer);
  }

  // GoogleTest builds a new fixture for each test, so the journal starts empty and the first
  // recorded command is number 1, as the expected answers say.
  UndoJournal journal_;
};

TEST_F(ReplaceTest, OneMovedBookmarkTakesItsNewAddressAndUndoGivesItBack) {
  const std::int64_t id = moved("https://old.test/page", "https://www.New.test/page?utm_source=x");
  const Address before = address(id);
  EXPECT_EQ(sidebar_counts(connection_).value().links, 1);

  const auto done = replace_addresses(journal_, connection_, std::vector<std::int64_t>{id});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(records::to_json_text(done->answer),
            R"({"replaced":1,"skipped":0,"address":"https://www.New.test/page?utm_source=x","command":1})");
  ASSERT_EQ(done->bookmarks.size(), 1U);
  EXPECT_EQ(done->bookmarks[0].url, "https://www.New.test/page?utm_source=x");
  const Address after = address(id);
  EXPECT_EQ(after, (Address{"https://www.New.test/page?utm_source=x",
                            url::url_key("https://www.New.test/page?utm_source=x"), "new.test", before.revision + 1}));
  EXPECT_NE(after.url_key, before.url_key);
  EXPECT_EQ(sidebar_counts(connection_).value().links, 0); // the check now reads as ok

  // The check tested the old address, so the same request again changes nothing.
  EXPECT_EQ(replace({id}), R"({"replaced":0,"skipped":1,"address":null,"command":null})");

  const auto undone = undo_command(journal_, connection_, done->answer.command);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_TRUE(std::holds_alternative<records::UndoUndone>(*undone));
  // Compared field by field, leaving out the revision, which this test does not pin after an undo.
  const Address back = address(id);
  EXPECT_EQ(back.url, before.url);
  EXPECT_EQ(back.url_key, before.url_key);
  EXPECT_EQ(back.domain, "old.test");
}

TEST_F(ReplaceTest, BookmarksThatCannotTakeTheirTargetAreSkipped) {
  add(Seed("https://taken.test/live"));
  add(Seed("https://taken.test/trashed").trashed("2025-05-01T00:00:00.000Z"));
  const std::int64_t edited = moved("https://old.test/edited", "https://new.test/edited");
  // The check still names the earlier URL as tested, so its target no longer speaks for this
  // bookmark.
  checked(db::execute(connection_, "UPDATE bookmarks SET url = 'https://old.test/edited-again' WHERE id = ?1", edited));
  const std::int64_t trashed = moved("https://old.test/trashed", "https://new.test/trashed");
  checked(
      db::execute(connection_, "UPDATE bookmarks SET deleted_at = '2025-05-01T00:00:00.000Z' WHERE id = ?1", trashed));
  // The initializers run in order and add all the rows before the first replacement. Each case is
  // then requested alone, so its answer must be exactly one skip.
  const struct {
    const char* what;
    std::int64_t id;
  } cases[] = {
      {"target live elsewhere", moved("https://old.test/a", "https://taken.test/live")},
      {"target in the trash", moved("https://old.test/b", "https://taken.test/trashed")},
      {"target is its own address", moved("https://old.test/c", "https://old.test/c")},
      {"no target", moved("https://old.test/d", std::nullopt)},
      {"gone, not moved", moved("https://old.test/e", "https://new.test/e", "gone")},
      {"no check", add(Seed("https://old.test/f"))},
      {"edited since the check", edited},
      {"in the trash", trashed},
      {"no such bookmark", 9999},
  };
  for (const auto& c : cases) {
    // No row has the id 9999, so there is no address to read before or after; its case checks the
    // answer only.
    const std::optional<Address> before = c.id == 9999 ? std::nullopt : std::optional(address(c.id));
    EXPECT_EQ(replace({c.id}), R"({"replaced":0,"skipped":1,"address":null,"command":null})") << c.what;
    if (before) {
      EXPECT_EQ(address(c.id), *before) << c.what;
    }
  }
  EXPECT_EQ(replace({}), R"({"replaced":0,"skipped":0,"address":null,"command":null})");
  // Requests that replace nothing, the empty one included, leave no command to undo.
  EXPECT_TRUE(journal_.entries().empty());
}

TEST_F(ReplaceTest, TheFirstOfTwoBookmarksWithOneTargetTakesIt) {
  const std::int64_t first = moved("https://old.test/1", "https://new.test/same");
  const std::int64_t second = moved("https://old.test/2", "https://new.test/same");
  const std::int64_t other = moved("https://old.test/3", "https://new.test/other");
  // Asked for in the order second, first, other, other: second takes the shared target, first then
  // finds it taken, and the repeated other counts as a skip, which makes two replaced and two
  // skipped. With more than one replaced, the answer names no single address.
  const auto done = replace_addresses(journal_, connection_, std::vector<std::int64_t>{second, first, other, other});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(records::to_json_text(done->answer), R"({"replaced":2,"skipped":2,"address":null,"command":1})");
  ASSERT_EQ(done->bookmarks.size(), 2U);
  EXPECT_EQ(done->bookmarks[0].id, second); // in request order
  EXPECT_EQ(done->bookmarks[1].id, other);
  EXPECT_EQ(address(first).url, "https://old.test/1");
  // Both replacements share one journal entry, so one undo covers the whole request.
  ASSERT_EQ(journal_.entries().size(), 1U);
  EXPECT_EQ(journal_.entries().front().action, records::UndoAction::replace);
  EXPECT_EQ(journal_.entries().front().changes.size(), 2U);
}

TEST_F(ReplaceTest, ADatabaseErrorChangesNothing) {
  const std::int64_t first = moved("https://old.test/1", "https://new.test/1");
  const std::int64_t second = moved("https://old.test/2", "https://refused.test/");
  // RAISE(ABORT) undoes only the statement that hit the trigger. The first bookmark's update, made
  // before it, goes back only if the call rolls back its whole transaction.
  sql("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF url ON bookmarks WHEN new.url = 'https://refused.test/' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const Address before = address(first);
  const auto failed = replace_addresses(journal_, connection_, std::vector<std::int64_t>{first, second});
  ASSERT_FALSE(failed);
  EXPECT_EQ(address(first), before);
  EXPECT_TRUE(journal_.entries().empty());
  // A transaction left open here would take in whatever the connection writes next.
  EXPECT_FALSE(connection_.in_transaction());
}

} // namespace
} // namespace tessalytack::library
