/*
 * Checks how edits and activity entries are read from JSON and written back. Most tests are tables
 * pairing a text with its expected result: the helpers parse the text to a nlohmann value, read a
 * record from it, and the test compares the record, its rewritten text or the exact error message.
 * Key order in written text, variant names and message wording are therefore all pinned. The
 * activity tests follow one entry from writing to its key and back through the reader, then build
 * the view from a stored entry. The bookmark helper and its golden text are shared and must change
 * together.
 */
#include "records/activity.hpp"
#include "records/edits.hpp"

#include "records/helpers.hpp"
#include "support/must.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tessalytack::records {
namespace {

using testing::FailureCase;
using testing::read_message;
using testing::read_or_fail;

// Sets a revision and a source name on top of the bare bookmark, so the golden text below shows
// set values among the nulls. The id is free here but fixed in that text, so callers that compare
// against it must pass 5.
Bookmark small_bookmark(std::int64_t id) {
  Bookmark bookmark = testing::bare_bookmark(id);
  bookmark.revision = 2;
  bookmark.source_name = "feed x";
  return bookmark;
}

// The exact written form of small_bookmark(5). Unset values are written as null rather than left
// out, and the progress is written as 0.0, so a field added to the written form must be added here
// in its place.
constexpr std::string_view small_bookmark_text =
    R"({"id":5,"url":"https://example.org/a","title":"https://example.org/a","description":null,"image_url":null,)"
    R"("favicon_url":null,"site_name":null,"domain":"example.org","notes":null,"is_favorite":false,)"
    R"("collection_id":null,"created_at":"2024-05-01T10:00:00.000Z","updated_at":"2024-05-01T10:00:00.000Z",)"
    R"("tags":null,"revision":2,"triaged_at":null,"deleted_at":null,"source":null,"source_name":"feed x",)"
    R"("reading_at":null,"reading_progress":0.0,"read_at":null,"offline_at":null})";

// Comparing the rewritten text checks the chosen kind and its values at once. A move without a
// collection_id and a move with null both come back with null, so a missing target and a null one
// mean the same.
TEST(EditRecords, BulkChangeReadsEachKind) {
  // Each text reads as the kind written back: keys a kind does not use are passed over.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"action":"move","collection_id":3})", R"({"action":"move","collection_id":3})"},
      {R"({"action":"move"})", R"({"action":"move","collection_id":null})"},
      {R"({"action":"move","collection_id":null})", R"({"action":"move","collection_id":null})"},
      {R"({"name":"work","action":"tag"})", R"({"action":"tag","name":"work"})"},
      {R"({"action":"favorite","favorite":false})", R"({"action":"favorite","favorite":false})"},
      {R"({"action":"trash"})", R"({"action":"trash"})"},
      {R"({"action":"trash","collection_id":5})", R"({"action":"trash"})"},
      {R"({"action":"restore","x":[1]})", R"({"action":"restore"})"},
      {R"({"action":"reading","reading":true})", R"({"action":"reading","reading":true})"},
      {R"({"action":"read","read":false})", R"({"action":"read","read":false})"},
      {R"({"action":"finish"})", R"({"action":"finish"})"},
      {R"({"action":"new_collection","name":"Later"})", R"({"action":"new_collection","name":"Later"})"},
  };
  for (const auto& [json, written] : cases)
    EXPECT_EQ(to_json_text(read_or_fail<BulkChange>(json)), written) << json;
  // The table would still pass if reader and writer shared a mistake, so this looks at the value
  // itself. std::get throws if the variant holds another kind.
  EXPECT_EQ(std::get<BulkMove>(read_or_fail<BulkChange>(R"({"action":"move","collection_id":3})")).collection_id, 3);
}

// The tag is needed before anything else counts: a text with only a collection_id is reported for
// its missing action. Kind names are case sensitive, so "Favorite" is unknown. Unlike the
// collection_id of a move, the flags and names are required, and a flag refuses both null and the
// number 1.
TEST(EditRecords, BulkChangeReaderMessages) {
  const FailureCase cases[] = {
      {"{}", "missing field `action`"},
      {R"({"collection_id":1})", "missing field `action`"},
      {R"({"action":"Favorite"})", "unknown variant `Favorite`, expected one of `move`, `tag`, `favorite`, `trash`, "
                                   "`restore`, `reading`, `read`, `finish`, `new_collection`"},
      {R"({"action":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"action":null})", "invalid type: null, expected variant identifier"},
      {R"({"action":"favorite"})", "missing field `favorite`"},
      {R"({"action":"reading"})", "missing field `reading`"},
      {R"({"action":"read"})", "missing field `read`"},
      {R"({"action":"tag"})", "missing field `name`"},
      {R"({"action":"new_collection"})", "missing field `name`"},
      {R"({"action":"favorite","favorite":null})", "invalid type: null, expected a boolean"},
      {R"({"action":"read","read":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"action":"tag","name":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"action":"move","collection_id":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"("trash")", R"(invalid type: string "trash", expected internally tagged enum BulkChange)"},
      {R"(["trash"])", "invalid type: sequence, expected internally tagged enum BulkChange"},
  };
  // read_message gives "read" on success, so a text that should fail but reads also breaks the
  // comparison.
  for (const auto& [json, message] : cases)
    EXPECT_EQ(read_message<BulkChange>(json), message) << json;

  // From text with repeats refused, the tag too counts.
  EXPECT_EQ(read_json_text<BulkChange>(R"({"action":"trash","action":"move"})", RepeatedKeys::refused).error().message,
            "duplicate field `action`");
  // With repeats allowed the last tag decides, so trash followed by finish reads as finish. This
  // has to start from text, because a parsed nlohmann value has already dropped the first tag.
  EXPECT_EQ(to_json_text(MUST(
                read_json_text<BulkChange>(R"({"action":"trash","action":"finish"})", RepeatedKeys::as_record_says))),
            R"({"action":"finish"})");
}

TEST(EditRecords, BookmarkPatchAndCollectionPatch) {
  // The default patch stands for no change. A missing key and an explicit null must both lead to
  // it, and so must the array form with its fifth element, the collection, left off.
  const BookmarkPatch unchanged{};
  EXPECT_EQ(read_or_fail<BookmarkPatch>("{}"), unchanged);
  EXPECT_EQ(read_or_fail<BookmarkPatch>(R"({"title":null,"notes":null,"is_favorite":null,"tags":null})"), unchanged);
  EXPECT_EQ(read_or_fail<BookmarkPatch>(R"([null,null,null,null])"), unchanged);

  // Fills every field, with an empty string for the notes to show that it is kept as given. The
  // collection is a nested object whose action says how its id is to be taken.
  const BookmarkPatch all = read_or_fail<BookmarkPatch>(
      R"({"title":"T","notes":"","is_favorite":true,"tags":["a","b"],"collection":{"action":"set","id":7}})");
  EXPECT_EQ(all, (BookmarkPatch{.title = "T",
                                .notes = "",
                                .is_favorite = true,
                                .tags = std::vector<std::string>{"a", "b"},
                                .collection = {.action = CollectionPatch::Action::set, .id = 7}}));
  // The same patch by position: title, notes, is_favorite, tags, collection. Reordering the fields
  // of the record would change the meaning of such arrays without changing the object form.
  EXPECT_EQ(read_or_fail<BookmarkPatch>(R"(["T","",true,["a","b"],{"id":7,"action":"set"}])"), all);

  // Only set carries an id; keep and clear take a missing or null one and leave it at 0. An object
  // may hold other keys, but the array form needs both elements, so clear is written with a null
  // beside it. The largest i64 shows that the id does not pass through a double, which could not
  // hold it exactly.
  const std::pair<std::string_view, CollectionPatch> collections[] = {
      {R"({"action":"clear"})", {.action = CollectionPatch::Action::clear, .id = 0}},
      {R"({"action":"keep","id":null})", {.action = CollectionPatch::Action::keep, .id = 0}},
      {R"({"action":"set","id":9223372036854775807,"other":1})",
       {.action = CollectionPatch::Action::set, .id = std::numeric_limits<std::int64_t>::max()}},
      {R"(["clear",null])", {.action = CollectionPatch::Action::clear, .id = 0}},
      {R"(["set",4])", {.action = CollectionPatch::Action::set, .id = 4}},
  };
  for (const auto& [json, patch] : collections)
    EXPECT_EQ(read_or_fail<CollectionPatch>(json), patch) << json;

  // The first rows show that the action is asked for before the id, even when an id is present. An
  // id of 3 is refused for keep and clear, since those actions hold no value. The collection
  // itself may not be null although the other four fields may; to leave it alone, omit the key. An
  // array of two elements is too short, because only the last of the five may be left off.
  const FailureCase cases[] = {
      {R"({"collection":{}})", "missing field `action`"},
      {R"({"collection":{"id":3}})", "missing field `action`"},
      {R"({"collection":{"action":"move"}})", "unknown variant `move`, expected one of `keep`, `clear`, `set`"},
      {R"({"collection":{"action":"set"}})", "missing field `id`"},
      {R"({"collection":{"action":"set","id":null}})", "invalid type: null, expected i64"},
      {R"({"collection":{"action":"set","id":"7"}})", R"(invalid type: string "7", expected i64)"},
      {R"({"collection":{"action":"keep","id":3}})",
       "invalid type: integer `3`, expected unit variant CollectionPatch::Keep"},
      {R"({"collection":{"action":"clear","id":false}})",
       "invalid type: boolean `false`, expected unit variant CollectionPatch::Clear"},
      {R"({"collection":null})", "invalid type: null, expected adjacently tagged enum CollectionPatch"},
      {R"({"collection":["set"]})", "invalid length 1, expected tuple of 2 elements"},
      {R"({"collection":["set",1.5]})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"collection":["keep",null,null]})", "invalid length 3, expected tuple of 2 elements"},
      {R"({"collection":"keep"})", R"(invalid type: string "keep", expected adjacently tagged enum CollectionPatch)"},
      {R"({"is_favorite":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"tags":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {"5", "invalid type: integer `5`, expected struct BookmarkPatch"},
      {R"("title")", R"(invalid type: string "title", expected struct BookmarkPatch)"},
      {"[null,null]", "invalid length 2, expected struct BookmarkPatch with 5 elements"},
  };
  for (const auto& [json, message] : cases)
    EXPECT_EQ(read_message<BookmarkPatch>(json), message) << json;
}

// A group reads from an object or from a pair of main and others, so [4,[5]] gives main 4 and
// others {5}. The list of others may be empty, but it may not be missing.
TEST(EditRecords, MergeGroups) {
  EXPECT_EQ(
      read_or_fail<std::vector<MergeGroup>>(R"([{"main":1,"others":[2,3]},[4,[5]],{"others":[],"main":6}])"),
      (std::vector<MergeGroup>{{.main = 1, .others = {2, 3}}, {.main = 4, .others = {5}}, {.main = 6, .others = {}}}));
  // A bad entry inside others is reported for itself, without saying where it stood.
  // 9223372036854775808 is one past the largest i64 yet still an integer to the parser, so it is
  // an invalid value, while 2.5 is an invalid type. Too few and too many elements are worded
  // differently.
  const FailureCase cases[] = {
      {R"({"others":[2]})", "missing field `main`"},
      {R"({"main":1})", "missing field `others`"},
      {R"({"main":1,"others":[2,"3"]})", R"(invalid type: string "3", expected i64)"},
      {R"({"main":1,"others":[2.5]})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"main":1,"others":[9223372036854775808]})", "invalid value: integer `9223372036854775808`, expected i64"},
      {"[1]", "invalid length 1, expected struct MergeGroup with 2 elements"},
      {"[1,[2],3]", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [json, message] : cases)
    EXPECT_EQ(read_message<MergeGroup>(json), message) << json;
}

// These types are only written here, so the exact text is the whole check. A deleted event keeps
// its bookmark key with null, so the set of keys is the same as for a created one.
TEST(EditRecords, ChangeUndoAndDuplicateGoldenForms) {
  EXPECT_EQ(to_json_text(ChangeEvent{.kind = ChangeKind::deleted, .id = 5, .revision = 9, .bookmark = std::nullopt}),
            R"({"kind":"deleted","id":5,"revision":9,"bookmark":null})");
  // Doubled braces are fmt's escape for literal ones; only the single pair is replaced by the
  // bookmark text. The event is given the same id and revision, 5 and 2, as the bookmark it
  // carries.
  EXPECT_EQ(to_json_text(std::vector<ChangeEvent>{
                {.kind = ChangeKind::created, .id = 5, .revision = 2, .bookmark = small_bookmark(5)}}),
            fmt::format(R"([{{"kind":"created","id":5,"revision":2,"bookmark":{}}}])", small_bookmark_text));

  // Each alternative is wrapped in UndoOutcome before writing, so it is the form of the whole
  // variant, with its leading outcome key, that is pinned. The keys after it differ: nothing has
  // none, undone has bookmarks, and the other three have a title.
  EXPECT_EQ(to_json_text(UndoOutcome(UndoNothing{})), R"({"outcome":"nothing"})");
  EXPECT_EQ(to_json_text(UndoOutcome(UndoConflict{.action = UndoAction::to_reading, .title = "T"})),
            R"({"outcome":"conflict","action":"to_reading","title":"T"})");
  EXPECT_EQ(to_json_text(UndoOutcome(UndoGone{.action = UndoAction::from_reading, .title = "G"})),
            R"({"outcome":"gone","action":"from_reading","title":"G"})");
  EXPECT_EQ(to_json_text(UndoOutcome(UndoNoCollection{.action = UndoAction::move, .title = "M"})),
            R"({"outcome":"no_collection","action":"move","title":"M"})");
  EXPECT_EQ(to_json_text(UndoOutcome(UndoUndone{.action = UndoAction::finished, .bookmarks = {small_bookmark(5)}})),
            fmt::format(R"({{"outcome":"undone","action":"finished","bookmarks":[{}]}})", small_bookmark_text));

  EXPECT_EQ(to_json_text(DuplicateGroup{.key = "example.org", .main = 5, .bookmarks = {small_bookmark(5)}}),
            fmt::format(R"({{"key":"example.org","main":5,"bookmarks":[{}]}})", small_bookmark_text));

  // The loop casts each index to UndoAction, so the words must stand in the order of the
  // enumerators: index 0 is keep and index 9 is to_reading. A new enumerator needs its word at the
  // same position here.
  const std::string_view words[] = {"keep",  "edit",    "favorite",   "move",         "tag",  "trash",  "restore",
                                    "merge", "replace", "to_reading", "from_reading", "read", "unread", "finished"};
  for (std::size_t i = 0; i < std::size(words); ++i)
    EXPECT_EQ(to_json(static_cast<UndoAction>(i)), words[i]);
}

TEST(ActivityRecords, EntryWritesAndReadsBack) {
  // The trailing space in the name is deliberate test data: it must survive both writing and
  // reading, since a merge can join names that differ in no more than this.
  const ActivityEntry entry{.at = "2024-03-01T12:00:00.000Z",
                            .action = ActivityAction::merged,
                            .uid = "tag-uid",
                            .name = "Work ",
                            .now_named = std::nullopt,
                            .into = "work",
                            .bookmarks = {"A", "B"},
                            .more_bookmarks = 3};
  const std::string text = to_json_text(entry);
  EXPECT_EQ(text, R"({"at":"2024-03-01T12:00:00.000Z","action":"merged","uid":"tag-uid","name":"Work ",)"
                  R"("now_named":null,"into":"work","bookmarks":["A","B"],"more_bookmarks":3})");
  // The number is padded to six digits, so 7 becomes 000007. Keys with the same time then sort as
  // text in the order of their numbers, for as long as the number fits six digits.
  EXPECT_EQ(activity_key(entry, 7), "tag_cleanup/2024-03-01T12:00:00.000Z/000007/tag-uid");

  const auto stored = read_stored_activity(text);
  // ASSERT ends the test here, because the lines below dereference the result. The streamed error
  // is evaluated only when the check fails, which is when there is an error to read.
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->at, entry.at);
  EXPECT_EQ(stored->action, ActivityAction::merged);
  EXPECT_EQ(stored->name, "Work ");
  // The stored form keeps a count of the listed bookmarks: "A" and "B" give 2. The 3 in
  // more_bookmarks stays separate until the view adds the two.
  EXPECT_EQ(stored->bookmarks.count, 2U);
  EXPECT_EQ(stored->more_bookmarks, 3U);

  // An action may also be written as an object whose single key is the name and whose value is
  // null. With nothing else known given, the texts checked below are empty, now_named is unset and
  // the count is 0. An unknown key may even repeat.
  const auto minimal = read_stored_activity(R"({"action":{"removed":null},"extra":1,"extra":2})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_EQ(minimal->action, ActivityAction::removed);
  EXPECT_EQ(minimal->at, "");
  EXPECT_EQ(minimal->name, "");
  EXPECT_FALSE(minimal->now_named.has_value());
  EXPECT_EQ(minimal->bookmarks.count, 0U);

  // A known key may not repeat, even with the same value twice, as the uid row shows. Here the
  // action is the one key that has to be present.
  const FailureCase failures[] = {
      {"{}", "missing field `action`"},
      {R"({"action":"renamed","name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"action":"renamed","uid":"a","uid":"a"})", "duplicate field `uid`"},
      {R"({"action":"renamed","bookmarks":{}})", "invalid type: map, expected a sequence"},
      {R"({"action":"Renamed"})", "unknown variant `Renamed`, expected one of `renamed`, `merged`, `removed`"},
  };
  for (const auto& [json, message] : failures)
    EXPECT_EQ(read_stored_activity(json).error().message, message) << json;
  // A complete second value after the first is refused as a syntax error; one text holds one
  // entry.
  EXPECT_EQ(read_stored_activity(R"({"action":"renamed"} {})").error().kind, ReadErrorKind::syntax);
}

TEST(ActivityRecords, ViewShowsInvisibleCharactersAndCapsTheCount) {
  using enum CharMark;
  // Each character comes with its mark. A kept one joins the running text, a dropped one becomes
  // an unseen part of its own, and one marked space gives an unseen part followed by a plain
  // space. The same U+00A0 appears under two marks: the first yields only its code, the second
  // yields its code and then the space that begins " c".
  const MarkedChar name[] = {{U'\u00A0', dropped},     {U'a', kept}, {U'b', kept},
                             {U'\u00A0', space},       {U'c', kept}, {U'\u0007', dropped},
                             {U'\U0001F600', dropped}, {U'd', kept}};
  // Codes are written in hex with at least four digits, so 7 becomes U+0007, while U+1F600 takes
  // five.
  const std::vector<ActivityPart> expected{{"U+00A0", true}, {"ab", false},     {"U+00A0", true}, {" c", false},
                                           {"U+0007", true}, {"U+1F600", true}, {"d", false}};
  EXPECT_EQ(activity_parts(name), expected);
  // A kept letter outside ASCII stays readable as UTF-8. A space mark at the very end still gives
  // its plain space, as a part with nothing after it.
  const MarkedChar accents[] = {{U'é', kept}, {U'\u2003', space}};
  EXPECT_EQ(activity_parts(accents), (std::vector<ActivityPart>{{"é", false}, {"U+2003", true}, {" ", false}}));

  // The stored name is left at its default, because the parts of the view come from the marked
  // characters passed beside the entry.
  StoredActivity stored;
  stored.at = "2024-03-01T12:00:00.000Z";
  stored.action = ActivityAction::renamed;
  stored.now_named = "ab c";
  stored.bookmarks.count = 2;
  stored.more_bookmarks = 5;
  const ActivityView view = activity_view("tag_cleanup/x", stored, name);
  // The view shows one total: 2 listed plus 5 more gives 7.
  EXPECT_EQ(to_json_text(view),
            R"({"key":"tag_cleanup/x","at":"2024-03-01T12:00:00.000Z","action":"renamed","parts":[)"
            R"({"text":"U+00A0","unseen":true},{"text":"ab","unseen":false},{"text":"U+00A0","unseen":true},)"
            R"({"text":" c","unseen":false},{"text":"U+0007","unseen":true},{"text":"U+1F600","unseen":true},)"
            R"({"text":"d","unseen":false}],"now_named":"ab c","bookmarks":7})");

  // Both sums exceed the largest 32-bit value and must stop at it. 2 + 4294967294 is 4294967296,
  // just one over. 2 + 18446744073709551615 would wrap round to 1 in unsigned 64-bit arithmetic,
  // so a cap applied after a plain addition would miss it.
  for (const std::uint64_t more : {std::uint64_t{4294967294}, std::numeric_limits<std::uint64_t>::max()}) {
    stored.more_bookmarks = more;
    EXPECT_EQ(activity_view("k", stored, {}).bookmarks, 4294967295U) << more;
  }
}

} // namespace
} // namespace tessalytack::records
