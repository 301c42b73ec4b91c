// The command bodies' own logic beyond the library calls they make: which events each success
// sends, the error records of the refusals, and the readings of the settings screen's values.
#include "commands/library/bookmark_commands.hpp"
#include "commands/library/bulk_commands.hpp"
#include "commands/library/collection_commands.hpp"
#include "commands/library/settings_commands.hpp"
#include "commands/library/trash_commands.hpp"

#include "library/edits_fixture.hpp"
#include "lists/collapse_whitespace.hpp"
#include "records/json_form.hpp"
#include "support/must.hpp"

#include <gtest/gtest.h>

namespace tessalytack::commands {
namespace {

// Every test here calls command bodies directly, with no dispatcher between, on the database, undo
// journal and effects the base fixture supplies. Both helpers are static because they need nothing
// but the answer handed to them.
class CatalogueBodies : public testing::EditsLibrary {
public:
  // The successful answer, failing the test otherwise.
  static Answer ok(BodyResult result) {
    // A fatal gtest assertion returns without a value, so it cannot stand in a function that
    // returns an Answer. The failure is recorded instead and an empty Answer goes back. The test
    // then runs on, which is why callers check the event count before they index into it.
    if (!result) {
      ADD_FAILURE() << error::command_error_json(result.error()).dump();
      return {};
    }
    // The dereferenced result is not a plain local name, so without the move the whole answer
    // would be copied.
    return std::move(*result);
  }

  // Keeps order and repeats, so one comparison against a vector of names checks which events were
  // sent, how many, and in what sequence.
  static std::vector<events::EventName> names(const Answer& answered) {
    std::vector<events::EventName> found;
    for (const Event& event : answered.events)
      found.push_back(event.name);
    return found;
  }
};

// Follows a single link through its life: added, added again, trashed twice, added back, then read
// halfway. Each step depends on the state the one before left, so the steps cannot be reordered.
TEST_F(CatalogueBodies, OneBookmarkWritesAnnounceTheBookmarkAsItNowIs) {
  const std::string link = fresh_url();
  const Answer added = ok(add_bookmark(db(), link, {}, {}, {}));
  // This has to be an ASSERT, since indexing an empty vector below would be undefined behaviour.
  ASSERT_EQ(added.events.size(), 1u);
  EXPECT_EQ(added.events[0].name, events::EventName::bookmark_changed);
  EXPECT_EQ(added.events[0].payload["kind"], "created");
  // The event and the answer must describe the same bookmark, so a page gets the same record from
  // either.
  EXPECT_EQ(added.events[0].payload["bookmark"], added.value["bookmark"]);
  const std::int64_t id = added.value["bookmark"]["id"];

  const Answer existing = ok(add_bookmark(db(), link, {}, {}, {}));
  EXPECT_EQ(existing.value["existing"], true);
  EXPECT_TRUE(existing.events.empty());

  const Answer trashed = ok(trash_bookmark(journal(), db(), id));
  ASSERT_EQ(trashed.events.size(), 1u);
  EXPECT_EQ(trashed.events[0].payload["kind"], "updated");
  EXPECT_EQ(trashed.events[0].payload["revision"], trashed.value["bookmark"]["revision"]);
  // A number here means an undo entry was made. The bulk test below passes the same field to undo.
  EXPECT_TRUE(trashed.value["command"].is_number_integer());
  // Trashing again changes nothing, makes no undo entry and still tells the page.
  const Answer again = ok(trash_bookmark(journal(), db(), id));
  EXPECT_TRUE(again.value["command"].is_null());
  EXPECT_EQ(names(again), std::vector{events::EventName::bookmark_changed});

  // Adding a trashed link brings it back, announced as created.
  const Answer restored = ok(add_bookmark(db(), link, {}, {}, {}));
  // The link is the same as in the two earlier adds. Only the trashing in between turns "existing"
  // without an event into "restored" with one.
  EXPECT_EQ(restored.value["restored"], true);
  ASSERT_EQ(restored.events.size(), 1u);
  EXPECT_EQ(restored.events[0].payload["kind"], "created");

  const Answer progress = ok(set_reading_progress(db(), id, 0.5));
  // This answer is the bookmark itself, not an object with a bookmark key, so the field is read
  // from the top level and the event's bookmark is compared with the whole value.
  EXPECT_EQ(progress.value["reading_progress"], 0.5);
  EXPECT_EQ(progress.events[0].payload["bookmark"], progress.value);
}

TEST_F(CatalogueBodies, RefusalsAnswerTheirErrorRecords) {
  // Stays out of the trash throughout, which is what makes it a refusal for delete_forever.
  const std::int64_t live = add(fresh_url());
  struct Case {
    const char* name;
    // Holds the outcome of a call that has already run. The bodies run in list order while the
    // array is built, before the loop looks at the first of them.
    BodyResult result;
    const char* record;
  };
  const Case cases[] = {
      {"blank title", commands::update_bookmark(journal(), db(), live, patch(R"({"title": " \u00a0 "})")),
       R"({"code":"invalid_request","detail":"empty_title","message":"The title must not be empty"})"},
      {"not a link", add_bookmark(db(), "not a link", {}, {}, {}),
       R"({"code":"invalid_request","detail":"invalid_url","message":"Not a valid link"})"},
      {"ftp link", add_bookmark(db(), "ftp://example.org/", {}, {}, {}),
       R"({"code":"invalid_request","detail":"unsupported_url","message":"Only HTTP and HTTPS links are supported"})"},
      {"live forever", commands::delete_forever(effects(), db(), live),
       R"({"code":"not_found","detail":"not_in_trash","message":"This bookmark is not in the trash"})"},
      {"missing forever", commands::delete_forever(effects(), db(), 4242),
       R"({"code":"not_found","detail":"not_in_trash","message":"This bookmark is not in the trash"})"},
      {"blank tag", commands::bulk_update(journal(), db(), std::vector<std::int64_t>{live}, records::BulkTag{" "}),
       R"({"code":"invalid_request","detail":"empty_tag","message":"Enter a tag"})"},
      {"blank new collection",
       commands::bulk_update(journal(), db(), std::vector<std::int64_t>{live}, records::BulkNewCollection{"\t"}),
       R"({"code":"invalid_request","detail":"empty_collection_name","message":"Enter a collection name"})"},
  };
  for (const Case& c : cases) {
    // Fatal, because error() may only be read from a result that holds no value.
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(error::command_error_json(c.result.error()).dump(), c.record) << c.name;
  }
  // A missing bookmark is SQLite's no-row failure, with its own text.
  for (const BodyResult& missing : {trash_bookmark(journal(), db(), 4242), restore_bookmark(journal(), db(), 4242)}) {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, error::ErrorCode::not_found);
    // Unlike the refusals in the table, this one has no detail word, so a caller can go by the
    // code alone.
    EXPECT_EQ(missing.error().detail, std::nullopt);
  }
  // Covers every call above that was given the journal: a refused edit must leave nothing to undo.
  EXPECT_TRUE(journal().entries().empty());
}

TEST_F(CatalogueBodies, BulkChangesAndUndoAnnounceOnlyWhatTheyWrote) {
  const std::int64_t a = add(fresh_url());
  const std::int64_t b = add(fresh_url());
  // The order matters, as the checks on index 1 below expect to find b there.
  const std::vector<std::int64_t> both{a, b};

  // Marking a alone first leaves b as the only one the next call over both can change.
  const Answer one =
      ok(commands::bulk_update(journal(), db(), std::vector<std::int64_t>{a}, records::BulkFavorite{true}));
  // One written bookmark is announced with the singular event, even though the change came through
  // the bulk command.
  EXPECT_EQ(names(one), std::vector{events::EventName::bookmark_changed});
  const Answer other = ok(commands::bulk_update(journal(), db(), both, records::BulkFavorite{true}));
  // Count is the number of bookmarks addressed and changed the number written: a was already a
  // favorite, so 2 and 1.
  EXPECT_EQ(other.value["count"], 2);
  EXPECT_EQ(other.value["changed"], 1);
  ASSERT_EQ(names(other), std::vector{events::EventName::bookmark_changed});
  EXPECT_EQ(other.events[0].payload["id"], b);
  // Both are favorites by now, so nothing is written, no event goes out and there is no undo
  // entry.
  const Answer none = ok(commands::bulk_update(journal(), db(), both, records::BulkFavorite{true}));
  EXPECT_TRUE(none.events.empty());
  EXPECT_TRUE(none.value["command"].is_null());

  const Answer trashed = ok(commands::bulk_update(journal(), db(), both, records::BulkTrash{}));
  // With two bookmarks written the plural event is used, and its payload is a list of changes
  // instead of a single object.
  ASSERT_EQ(names(trashed), std::vector{events::EventName::bookmarks_changed});
  EXPECT_EQ(trashed.events[0].payload.size(), 2u);
  EXPECT_EQ(trashed.events[0].payload[0]["kind"], "updated");
  // Each change carries its whole bookmark as the trash left it.
  const Json& second = trashed.events[0].payload[1];
  EXPECT_EQ(second["bookmark"]["id"], b);
  EXPECT_EQ(second["bookmark"]["revision"], second["revision"]);
  EXPECT_FALSE(second["bookmark"]["deleted_at"].is_null());
  EXPECT_NE(second["bookmark"]["url"], "");

  // Undo is given the number of the trash entry, so it reverses that command and not the favorite
  // changes before it.
  const Answer undone = ok(undo(journal(), db(), trashed.value["command"].get<std::int64_t>()));
  EXPECT_EQ(undone.value["outcome"], "undone");
  ASSERT_EQ(names(undone), std::vector{events::EventName::bookmarks_changed});
  EXPECT_EQ(undone.events[0].payload[1]["bookmark"], undone.value["bookmarks"][1]);
  // No entry has this number. That is a successful answer with its own outcome, not an error.
  const Answer nothing = ok(undo(journal(), db(), 9999));
  EXPECT_EQ(nothing.value, Json::parse(R"({"outcome":"nothing"})"));
  EXPECT_TRUE(nothing.events.empty());
}

TEST_F(CatalogueBodies, DeletionsForGoodAnnounceTheNextRevisionWithoutABookmark) {
  // The last argument sets columns of the new row. Revision 4 is chosen so that the announced 5
  // can be recognised as the next one.
  const std::int64_t gone = add(fresh_url(), "T", "deleted_at='2024-02-01T00:00:00.000Z', revision=4");
  const Answer one = ok(commands::delete_forever(effects(), db(), gone));
  EXPECT_TRUE(one.value.is_null());
  ASSERT_EQ(one.events.size(), 1u);
  EXPECT_EQ(one.events[0].name, events::EventName::bookmark_changed);
  // Comparing the whole text also fixes the key order and rules out extra keys. The bookmark is
  // null because its row is gone.
  EXPECT_EQ(one.events[0].payload.dump(),
            R"({"kind":"deleted","id":)" + std::to_string(gone) + R"(,"revision":5,"bookmark":null})");

  const std::int64_t live = add(fresh_url());
  const std::int64_t trashed = add(fresh_url(), "T", "deleted_at='2024-02-01T00:00:00.000Z'");
  // Live and unknown ids are passed over without an error, where the single delete_forever refuses
  // them. Of the three only the trashed one is deleted, so the answer is 1.
  const Answer many = ok(delete_forever_many(effects(), db(), std::vector<std::int64_t>{live, trashed, 4242}));
  EXPECT_EQ(many.value, 1);
  // The plural event is used even for one deletion, unlike bulk_update, which switches to the
  // singular.
  ASSERT_EQ(names(many), std::vector{events::EventName::bookmarks_changed});
  ASSERT_EQ(many.events[0].payload.size(), 1u);
  EXPECT_EQ(many.events[0].payload[0]["id"], trashed);
  // Nothing deleted is still told, as an empty list.
  const Answer empty = ok(delete_forever_many(effects(), db(), {}));
  EXPECT_EQ(empty.value, 0);
  EXPECT_EQ(empty.events, (std::vector{Event{events::EventName::bookmarks_changed, Json::array()}}));
  // Both trashed bookmarks are already gone, so this empties an empty trash. It still tells the
  // page to reload, with a null payload.
  const Answer emptied = ok(empty_trash(effects(), db()));
  EXPECT_EQ(emptied.value, 0);
  EXPECT_EQ(emptied.events, (std::vector{Event{events::EventName::library_invalidated, nullptr}}));

  const std::int64_t collection = add_collection("Work");
  EXPECT_EQ(names(ok(delete_collection(db(), collection))), std::vector{events::EventName::library_invalidated});
  EXPECT_TRUE(ok(create_collection(db(), "Home", {}, {}, {})).events.empty());
}

TEST_F(CatalogueBodies, AppSettingsReadEachValueByItsOwnRule) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> rows; // null value: the row is deleted
    const char* answer;
  };
  // In these rows close_to_tray and reading.save_offline are on only for the exact text "true",
  // while reading_mark_at_end is off only for the exact text "false", so "no", "FALSE" and an
  // empty value leave it on. Minutes take a leading plus, "+30" giving 30, but "30 " with its
  // trailing space falls back to 60. Zero and 4294967295, the largest unsigned 32-bit number, are
  // kept. The offline key has a dot in the table and an underscore in the answer.
  const Case cases[] = {
      {{},
       R"({"close_to_tray":true,"reading_mark_at_end":true,"reading_save_offline":false,"feeds_refresh_minutes":60})"},
      {{{"close_to_tray", "TRUE"},
        {"reading_mark_at_end", "no"},
        {"reading.save_offline", "true"},
        {"feeds_refresh_minutes", "+30"}},
       R"({"close_to_tray":false,"reading_mark_at_end":true,"reading_save_offline":true,"feeds_refresh_minutes":30})"},
      {{{"close_to_tray", "1"},
        {"reading_mark_at_end", "false"},
        {"reading.save_offline", "TRUE"},
        {"feeds_refresh_minutes", "30 "}},
       R"({"close_to_tray":false,"reading_mark_at_end":false,"reading_save_offline":false,"feeds_refresh_minutes":60})"},
      {{{"close_to_tray", "false"}, {"reading_mark_at_end", "FALSE"}, {"feeds_refresh_minutes", "0"}},
       R"({"close_to_tray":false,"reading_mark_at_end":true,"reading_save_offline":false,"feeds_refresh_minutes":0})"},
      {{{"reading_mark_at_end", ""}, {"feeds_refresh_minutes", "4294967295"}},
       R"({"close_to_tray":true,"reading_mark_at_end":true,"reading_save_offline":false,"feeds_refresh_minutes":4294967295})"},
  };
  for (const Case& c : cases) {
    // The cases share one database, so the rows of the previous one must go first. close_to_tray
    // is put back rather than deleted because the command fails without it.
    run("DELETE FROM app_settings WHERE key IN ('reading_mark_at_end', 'reading.save_offline', "
        "'feeds_refresh_minutes'); INSERT OR REPLACE INTO app_settings VALUES ('close_to_tray', 'true')");
    for (const auto& [key, value] : c.rows)
      MUST(db::execute(db(), "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, value));
    EXPECT_EQ(ok(get_app_settings(db())).value.dump(), c.answer) << c.answer;
  }

  // The switches write what the screen then reads.
  EXPECT_TRUE(ok(set_reading_mark_at_end(db(), false)).value.is_null());
  // Both values are the opposite of what a missing row reads as, so the checks below cannot pass
  // on the fallbacks.
  EXPECT_TRUE(ok(set_reading_save_offline(db(), true)).value.is_null());
  const Json read = ok(get_app_settings(db())).value;
  EXPECT_EQ(read["reading_mark_at_end"], false);
  EXPECT_EQ(read["reading_save_offline"], true);

  // Only a missing close_to_tray row fails the command.
  run("DELETE FROM app_settings WHERE key = 'close_to_tray'");
  const BodyResult missing = get_app_settings(db());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, error::ErrorCode::not_found);
}

TEST(CleanedNames, ShowWhatTheCleanerDroppedOrReplaced) {
  // Kept text is seen; a dropped or replaced character is named by its code point and marked
  // unseen. U+200B vanishes outright, while a no-break space becomes a plain space, which then
  // opens the next seen part as " b". A space at either end is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"ab", R"([{"text":"ab","unseen":false}])"},
      {" ab", R"([{"text":"U+0020","unseen":true},{"text":"ab","unseen":false}])"},
      {"a\u200bb", R"([{"text":"a","unseen":false},{"text":"U+200B","unseen":true},{"text":"b","unseen":false}])"},
      {"a\u00a0b", R"([{"text":"a","unseen":false},{"text":"U+00A0","unseen":true},{"text":" b","unseen":false}])"},
      // Of a run the plain space stays, whatever its place in the run.
      {"a\u00a0 b", R"([{"text":"a","unseen":false},{"text":"U+00A0","unseen":true},{"text":" b","unseen":false}])"},
      {"a\\u0009b ", R"([{"text":"a","unseen":false},{"text":"U+0009","unseen":true},{"text":" b","unseen":false},)"
                     R"({"text":"U+0020","unseen":true}])"},
  };
  for (const auto& [name, parts] : cases) {
    // The tab is written with a doubled backslash because JSON forbids a raw control character
    // inside a string. Parsing turns the escape into the real tab before the cleaner sees it.
    const std::string text = Json::parse(std::string("\"") + name + "\"").get<std::string>();
    EXPECT_EQ(records::to_json(records::activity_parts(lists::collapse_whitespace(text))).dump(), parts) << name;
  }
}

} // namespace
} // namespace tessalytack::commands
