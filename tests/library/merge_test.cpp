/*
 * Merges bookmarks that share a URL key and checks three sides of it: what the kept bookmark takes
 * over, that one undo brings everything back, and that an empty or invalid request leaves the
 * tables and the journal untouched. Tests insert rows directly through the fixture, call
 * merge_duplicates with groups of one main and its others, then read the rows again. Merge and
 * undo share the connection and the journal, so undo can look up the command id the merge
 * returned.
 */
#include "library/duplicates/merge.hpp"

#include "library/bookmarks/bookmark_reads.hpp"
#include "library/duplicates/duplicates.hpp"
#include "library/model_fixture.hpp"
#include "library/undo/undo.hpp"
#include "records/json_document.hpp"
#include "url/url_key.hpp"

#include <gtest/gtest.h>

namespace tessalytack::library {
namespace {

using records::MergeGroup;

class MergeTest : public ModelTest {
protected:
  // Computes the key from the address, as add() alone stores whatever the seed holds, which is
  // none by default. Without a key the bookmark cannot be merged.
  std::int64_t keyed(Seed seed) {
    seed.url_key = url::url_key(seed.url);
    return add(seed);
  }

  // Inserted with plain SQL, past the journal, so the journal's entries come from merges alone.
  std::int64_t collection(const std::string& name) {
    checked(db::execute(connection_,
                        "INSERT INTO collections (uid, name, created_at) VALUES ('c-' || ?1, ?1, "
                        "'2025-01-01T00:00:00.000Z')",
                        name));
    return connection_.last_insert_rowid();
  }

  records::Bookmark get(std::int64_t id) { return checked(bookmark_by_id(connection_, id)); }

  // Every stored value of every bookmark and tag link, to show that a refused merge wrote nothing.
  std::string library_text() {
    return checked(db::query_value<std::string>(
        connection_, "SELECT (SELECT json_group_array(json_array(id, notes, is_favorite, collection_id, triaged_at, "
                     "created_at, updated_at, revision, deleted_at)) FROM bookmarks) || "
                     "(SELECT json_group_array(json_array(bookmark_id, tag_id)) FROM bookmark_tags)"));
  }

  // For merges expected to succeed. A failure is reported without stopping the test, and the empty
  // result keeps the caller from reading a missing value. The error message is evaluated just when
  // the check fails.
  library::MergeDone merge(std::vector<MergeGroup> groups) {
    auto done = library::merge_duplicates(journal_, connection_, groups);
    EXPECT_TRUE(done) << done.error().message;
    return done ? std::move(*done) : library::MergeDone{};
  }

  UndoJournal journal_;
};

TEST_F(MergeTest, KeptBookmarkTakesOverTheOthersAndUndoGivesAllBack) {
  const std::int64_t five = collection("Five");
  // The three differ so that each takeover rule shows. The main is in the inbox and b is triaged,
  // b is the oldest, and c repeats the main's note apart from the surrounding blanks.
  const std::int64_t a = keyed(Seed("https://example.com/a")
                                   .created("2025-03-01T00:00:00.000Z")
                                   .noted("  first note \n")
                                   .inbox()
                                   .tagged({"alpha"}));
  const std::int64_t b = keyed(Seed("https://example.com/a/")
                                   .created("2025-02-01T00:00:00.000Z")
                                   .noted("second")
                                   .fav()
                                   .tagged({"beta", "alpha"}));
  sql(("UPDATE bookmarks SET collection_id = " + std::to_string(five) + " WHERE id = " + std::to_string(b)).c_str());
  const std::int64_t c =
      keyed(Seed("http://www.example.com/a").created("2025-04-01T00:00:00.000Z").noted("first note").tagged({"gamma"}));
  const records::Bookmark a_before = get(a);

  // The others are passed newest first, so the order of done.bookmarks must come from the creation
  // times and not from the request.
  const library::MergeDone done = merge({MergeGroup{.main = a, .others = {c, b}}});
  EXPECT_EQ(done.result.groups, 1u);
  EXPECT_EQ(done.result.trashed, 2u);
  EXPECT_EQ(done.result.title, a_before.title);
  ASSERT_TRUE(done.result.command);
  ASSERT_EQ(done.bookmarks.size(), 3u);
  // The main, then the others oldest first.
  EXPECT_EQ(done.bookmarks[0].id, a);
  EXPECT_EQ(done.bookmarks[1].id, b);
  EXPECT_EQ(done.bookmarks[2].id, c);

  const records::Bookmark merged = get(a);
  // The main's note is trimmed, b's follows after an empty line, and c's is dropped because it
  // equals the trimmed first one.
  EXPECT_EQ(merged.notes, "first note\n\nsecond");
  EXPECT_TRUE(merged.is_favorite);
  EXPECT_EQ(merged.collection_id, five);
  EXPECT_EQ(merged.triaged_at, "2025-01-02T00:00:00.000Z");
  EXPECT_EQ(merged.created_at, "2025-02-01T00:00:00.000Z");
  EXPECT_EQ(merged.revision, a_before.revision + 1);
  auto tags = merged.tags.value();
  std::ranges::sort(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(get(b).deleted_at);
  EXPECT_TRUE(get(c).deleted_at);
  // One live bookmark is left under the key, and that is no longer a duplicate group.
  EXPECT_EQ(library::duplicate_group_count(connection_).value(), 0);
  EXPECT_EQ(records::to_json(done.result).dump(), R"({"groups":1,"trashed":2,"title":")" + a_before.title +
                                                      R"(","command":)" + std::to_string(*done.result.command) + "}");

  const records::UndoOutcome outcome = checked(undo_command(journal_, connection_, done.result.command));
  ASSERT_TRUE(std::holds_alternative<records::UndoUndone>(outcome));
  EXPECT_EQ(std::get<records::UndoUndone>(outcome).action, records::UndoAction::merge);
  const records::Bookmark back = get(a);
  EXPECT_EQ(back.notes, a_before.notes);
  EXPECT_FALSE(back.is_favorite);
  EXPECT_EQ(back.collection_id, std::nullopt);
  EXPECT_EQ(back.triaged_at, std::nullopt);
  EXPECT_EQ(back.created_at, a_before.created_at);
  EXPECT_EQ(back.tags, a_before.tags);
  EXPECT_FALSE(get(b).deleted_at);
  EXPECT_FALSE(get(c).deleted_at);
  EXPECT_EQ(get(b).tags, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(library::duplicate_group_count(connection_).value(), 1);
}

TEST_F(MergeTest, SeveralGroupsMakeOneEntryAndNoTitle) {
  const std::int64_t a1 = keyed(Seed("https://one.test/").created("2025-01-01T00:00:01.000Z"));
  const std::int64_t a2 = keyed(Seed("https://one.test").created("2025-01-01T00:00:02.000Z"));
  const std::int64_t b1 = keyed(Seed("https://two.test/x").created("2025-01-01T00:00:03.000Z"));
  const std::int64_t b2 = keyed(Seed("https://two.test/x/").created("2025-01-01T00:00:04.000Z"));

  // The middle group has no others, so it is skipped: it adds nothing to the count of two, and its
  // main b2 may still be merged away by the group after it.
  const library::MergeDone done = merge({MergeGroup{.main = a1, .others = {a2}}, MergeGroup{.main = b2, .others = {}},
                                         MergeGroup{.main = b1, .others = {b2}}});
  EXPECT_EQ(done.result, (library::MergeResult{.groups = 2, .trashed = 2, .title = {}, .command = 1}));
  EXPECT_EQ(journal_.entries().size(), 1u);
  // The mains are the older ones and take over nothing recorded: only the trashed others count.
  EXPECT_EQ(journal_.entries().front().changes.size(), 2u);
  // The fresh journal gives its first entry id 1, and undoing it restores both groups together.
  ASSERT_TRUE(std::holds_alternative<records::UndoUndone>(checked(undo_command(journal_, connection_, 1))));
  EXPECT_EQ(library::duplicate_group_count(connection_).value(), 2);
}

TEST_F(MergeTest, NothingToMergeWritesNothing) {
  const std::int64_t a = keyed(Seed("https://example.com/a"));
  // A real duplicate exists, so the empty outcome comes from the request and not from an empty
  // library.
  keyed(Seed("https://example.com/a/"));
  const std::string before = library_text();
  for (const std::vector<MergeGroup>& groups :
       {std::vector<MergeGroup>{}, std::vector<MergeGroup>{MergeGroup{.main = a, .others = {}}}}) {
    const library::MergeDone done = merge(groups);
    EXPECT_EQ(done.result, library::MergeResult{});
    EXPECT_TRUE(done.bookmarks.empty());
    EXPECT_EQ(library_text(), before);
  }
  EXPECT_TRUE(journal_.entries().empty());
}

TEST_F(MergeTest, BadRequestChangesNothing) {
  const std::int64_t a = keyed(Seed("https://example.com/a"));
  const std::int64_t b = keyed(Seed("https://example.com/a/"));
  const std::int64_t c = keyed(Seed("http://example.com/a"));
  const std::int64_t other_key = keyed(Seed("https://example.com/b"));
  const std::int64_t trashed = keyed(Seed("https://www.example.com/a").trashed("2025-01-05T00:00:00.000Z"));
  // Added without keyed(), so its url_key stays null.
  const std::int64_t keyless = add(Seed("https://example.com/a?"));
  struct Case {
    const char* what;
    std::vector<MergeGroup> groups;
  };
  // In each case a request breaks a rule. The last one has a valid first group, which must not be
  // written either: the request succeeds or fails as a whole.
  const Case cases[] = {
      {"two groups share an id", {{a, {b}}, {c, {b}}}},
      {"a later main was merged away", {{a, {b}}, {b, {c}}}},
      {"others hold their main", {{a, {b, a}}}},
      {"an id twice in others", {{a, {b, b}}}},
      {"another key", {{a, {b, other_key}}}},
      {"a trashed other", {{a, {b, trashed}}}},
      {"a trashed main", {{trashed, {a}}}},
      {"a missing other", {{a, {b, 999'999}}}},
      {"a keyless other", {{a, {keyless}}}},
      {"a bad second group after a good one", {{a, {b}}, {c, {other_key}}}},
  };
  const std::string before = library_text();
  for (const Case& c : cases) {
    // Called directly because the merge() helper treats an error as a test failure.
    const auto done = library::merge_duplicates(journal_, connection_, c.groups);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().kind, db::DbErrorKind::NoRows) << c.what;
    EXPECT_EQ(library_text(), before) << c.what;
  }
  EXPECT_TRUE(journal_.entries().empty());
  // A refusal must also close its transaction, or later writes on this connection would join it.
  EXPECT_FALSE(connection_.in_transaction());
}

} // namespace
} // namespace tessalytack::library
