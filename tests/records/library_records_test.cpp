/*
 * Fixes the exact JSON text of the library's records and the rules for reading queries, cursors
 * and starter links, by comparing with literal strings. Records go out through to_json_text. Text
 * comes in through read_or_fail where it must parse, and through read_message where the wording of
 * the error is the point. bare_bookmark gives the record with its optional parts unset and
 * full_bookmark builds on it; both feed the golden forms, and full_bookmark also supplies the rows
 * of the cursor test. That last test turns a query and the last row of its page into the cursor
 * for the page after it.
 */
#include "records/library.hpp"

#include "records/helpers.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tessalytack::records {
namespace {

using testing::bare_bookmark;
using testing::FailureCase;
using testing::read_message;
using testing::read_or_fail;

// Sets the fields that bare_bookmark leaves absent and keeps its url, domain, creation time and
// revision. The times run one day apart, from triaged_at on 2 May to offline_at on 6 May, so a
// value taken from the wrong field shows up in the golden text and in the cursors.
Bookmark full_bookmark() {
  // This id is 2^53 + 1, the first whole number a double cannot hold. Were it to pass through a
  // double on the way out, the text would end in 992 instead of 993.
  Bookmark bookmark = bare_bookmark(9007199254740993);
  // The inner quotes must come out escaped, so the title also tests that strings are not copied
  // raw.
  bookmark.title = "A \"quoted\" title";
  bookmark.description = "About";
  bookmark.image_url = "https://example.org/i.png";
  bookmark.favicon_url = "https://example.org/f.ico";
  bookmark.site_name = "Example";
  bookmark.notes = "mine";
  bookmark.is_favorite = true;
  bookmark.collection_id = 3;
  bookmark.tags = std::vector<std::string>{"read later", "work"};
  bookmark.triaged_at = "2024-05-02T00:00:00.000Z";
  bookmark.deleted_at = "2024-05-03T00:00:00.000Z";
  bookmark.source = "import";
  bookmark.source_name = "Firefox";
  bookmark.title_key = "2B3C";
  bookmark.site_key = "4D";
  bookmark.reading_at = "2024-05-04T00:00:00.000Z";
  bookmark.reading_progress = 0.5;
  bookmark.read_at = "2024-05-05T00:00:00.000Z";
  bookmark.offline_at = "2024-05-06T00:00:00.000Z";
  return bookmark;
}

TEST(LibraryRecords, BookmarkGoldenForms) {
  // Absent values take two forms. Most are written as null, but source_name, title_key and
  // site_key drop out with their keys, which is why "source" is followed directly by "reading_at"
  // here. The whole string is compared, so the order of the keys counts too.
  EXPECT_EQ(to_json_text(bare_bookmark(9007199254740993)),
            R"({"id":9007199254740993,"url":"https://example.org/a","title":"https://example.org/a",)"
            R"("description":null,"image_url":null,"favicon_url":null,"site_name":null,"domain":"example.org",)"
            R"("notes":null,"is_favorite":false,"collection_id":null,"created_at":"2024-05-01T10:00:00.000Z",)"
            R"("updated_at":"2024-05-01T10:00:00.000Z","tags":null,"revision":1,"triaged_at":null,)"
            R"("deleted_at":null,"source":null,"reading_at":null,"reading_progress":0.0,"read_at":null,)"
            R"("offline_at":null})");
  // Once set, the three keys left out above appear between "source" and "reading_at".
  EXPECT_EQ(to_json_text(full_bookmark()),
            R"({"id":9007199254740993,"url":"https://example.org/a","title":"A \"quoted\" title",)"
            R"("description":"About","image_url":"https://example.org/i.png",)"
            R"("favicon_url":"https://example.org/f.ico","site_name":"Example","domain":"example.org",)"
            R"("notes":"mine","is_favorite":true,"collection_id":3,"created_at":"2024-05-01T10:00:00.000Z",)"
            R"("updated_at":"2024-05-01T10:00:00.000Z","tags":["read later","work"],"revision":1,)"
            R"("triaged_at":"2024-05-02T00:00:00.000Z","deleted_at":"2024-05-03T00:00:00.000Z",)"
            R"("source":"import","source_name":"Firefox","title_key":"2B3C","site_key":"4D",)"
            R"("reading_at":"2024-05-04T00:00:00.000Z","reading_progress":0.5,)"
            R"("read_at":"2024-05-05T00:00:00.000Z","offline_at":"2024-05-06T00:00:00.000Z"})");

  Bookmark odd = bare_bookmark(9007199254740993);
  // JSON has no NaN, so the number is written as null instead of as text that a parser would
  // refuse.
  odd.reading_progress = std::numeric_limits<double>::quiet_NaN();
  // A list that is present but empty is written as [], while the bare bookmark's absent list is
  // null. Readers can tell "no tags" from "tags not given".
  odd.tags = std::vector<std::string>{};
  const std::string text = to_json_text(odd);
  EXPECT_NE(text.find(R"("tags":[],)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("reading_progress":null,)"), std::string::npos) << text;
}

TEST(LibraryRecords, CollectionAndCountGoldenForms) {
  // With no position the key is left out, while an absent color, icon or parent_id stays as null.
  const Collection top{.id = 1,
                       .name = "Work",
                       .color = std::nullopt,
                       .icon = std::nullopt,
                       .count = 4,
                       .created_at = "2024-01-01T00:00:00.000Z",
                       .position = std::nullopt,
                       .parent_id = std::nullopt};
  EXPECT_EQ(to_json_text(top), R"({"id":1,"name":"Work","color":null,"icon":null,"count":4,)"
                               R"("created_at":"2024-01-01T00:00:00.000Z","parent_id":null})");
  Collection child = top;
  child.color = "blue";
  child.icon = "star";
  child.count = std::nullopt;
  // Zero is a real position: presence decides whether the key is written, not the value, so 0 must
  // appear in the text.
  child.position = 0;
  child.parent_id = 1;
  EXPECT_EQ(to_json_text(child), R"({"id":1,"name":"Work","color":"blue","icon":"star","count":null,)"
                                 R"("created_at":"2024-01-01T00:00:00.000Z","position":0,"parent_id":1})");

  EXPECT_EQ(to_json_text(std::vector<TagCount>{{.id = 2, .name = "news", .count = 7},
                                               {.id = 3, .name = "x", .count = std::nullopt}}),
            R"([{"id":2,"name":"news","count":7},{"id":3,"name":"x","count":null}])");
  EXPECT_EQ(to_json_text(DomainCount{.domain = "example.org", .count = 12}), R"({"domain":"example.org","count":12})");
  // An empty optional at the top level is the bare word null, not an empty object.
  EXPECT_EQ(to_json_text(std::optional<CollectionSuggestion>()), "null");
  EXPECT_EQ(to_json_text(CollectionSuggestion{.collection_id = 5, .count = 3, .filed = 4}),
            R"({"collection_id":5,"count":3,"filed":4})");

  // The numbers all differ, so two counts swapped in the writer cannot cancel out unseen.
  Counts counts{.total = 10,
                .favorites = 1,
                .inbox = 2,
                .inbox_newest = std::nullopt,
                .inbox_imported = 3,
                .trash = 4,
                .duplicates = 5,
                .links = 6,
                .reading = 7,
                .reading_unread = 8,
                .offline = 9,
                .feed = 11};
  EXPECT_EQ(to_json_text(counts), R"({"total":10,"favorites":1,"inbox":2,"inbox_newest":null,"inbox_imported":3,)"
                                  R"("trash":4,"duplicates":5,"links":6,"reading":7,"reading_unread":8,)"
                                  R"("offline":9,"feed":11})");
  counts.inbox_newest = "2024-02-02T00:00:00.000Z";
  EXPECT_NE(to_json_text(counts).find(R"("inbox_newest":"2024-02-02T00:00:00.000Z")"), std::string::npos);

  // The nested collection follows the same rule as a lone one: it has no position key, and its
  // absent parent is null.
  const StarterResult starter{.collections = {top}, .links = {}};
  EXPECT_EQ(to_json_text(starter), R"({"collections":[{"id":1,"name":"Work","color":null,"icon":null,"count":4,)"
                                   R"("created_at":"2024-01-01T00:00:00.000Z","parent_id":null}],"links":[]})");
}

TEST(LibraryRecords, PageGoldenForms) {
  // A total of 0 and an empty since_counts are answers, and are written as 0 and []. The later
  // page below has neither, and both become null.
  Page first{.items = {}, .total = 0, .next = std::nullopt, .since_counts = std::vector<std::int64_t>{}};
  EXPECT_EQ(to_json_text(first), R"({"items":[],"total":0,"next":null,"since_counts":[]})");

  Bookmark bookmark = bare_bookmark(9007199254740993);
  bookmark.tags = std::vector<std::string>{"a"};
  // The cursor inside a page omits its key when there is none, giving just "at" and "id", while a
  // page without a next cursor writes null for it.
  const Page later{.items = {bookmark},
                   .total = std::nullopt,
                   .next = PageCursor{.at = "2024-05-01T10:00:00.000Z", .id = 8, .key = std::nullopt},
                   .since_counts = std::nullopt};
  const std::string text = to_json_text(later);
  // Only the two ends are compared, since the bookmark's own text is fixed by its golden forms.
  // The start proves the wrapping and the large id, the end the order of the keys after the items.
  EXPECT_TRUE(text.starts_with(R"({"items":[{"id":9007199254740993,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("offline_at":null}],"total":null,"next":{"at":"2024-05-01T10:00:00.000Z","id":8},)"
                             R"("since_counts":null})"))
      << text;
  EXPECT_EQ(to_json_text(PageCursor{.at = "x", .id = 1, .key = "0A"}), R"({"at":"x","id":1,"key":"0A"})");
}

TEST(LibraryRecords, EmptyQueryAsksForTheDefaults) {
  const BookmarkQuery query = read_or_fail<BookmarkQuery>("{}");
  EXPECT_EQ(query, BookmarkQuery{});
  // Limit and sort stay unset instead of being filled in by the reader, so code that lists can
  // still tell a missing choice from a made one.
  EXPECT_FALSE(query.limit.has_value());
  EXPECT_FALSE(query.sort.has_value());
  // Unknown keys are passed over with their values; null means absent for the optional ones.
  EXPECT_EQ(
      read_or_fail<BookmarkQuery>(
          R"({"page":{"deep":[1,2]},"tag":null,"search":null,"after":null,"since":null,"sort":null,"read":null})"),
      BookmarkQuery{});
}

TEST(LibraryRecords, QueryReadsEveryKeyAndTheArrayFormReadsTheSame) {
  // The numbers sit at the top of their ranges: 2^63 - 1 for collection_id and 2^32 - 1 for limit.
  // Both must be read without loss. The message test tries one more than each and expects a
  // refusal.
  const std::string_view object = R"({"search":"rust book","collection_id":9223372036854775807,
      "only_collection":true,"tag":"work","domain":"example.org","only_favorites":true,"only_inbox":true,
      "only_trash":false,"only_reading":true,"read":false,"only_offline":true,"only_feed":true,"id":-5,
      "after":{"at":"2024-01-01T00:00:00.000Z","id":4,"key":"AB"},"limit":4294967295,
      "since":["2024-01-01T00:00:00.000Z","2024-02-01T00:00:00.000Z"],"sort":"site"})";
  const BookmarkQuery query = read_or_fail<BookmarkQuery>(object);
  EXPECT_EQ(query.search, "rust book");
  EXPECT_EQ(query.collection_id, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(query.only_collection && query.only_favorites && query.only_inbox && query.only_reading);
  EXPECT_FALSE(query.only_trash);
  // read is optional, so false here means "unread only was asked for" and differs from the null
  // that means absent.
  EXPECT_EQ(query.read, false);
  EXPECT_EQ(query.id, -5);
  EXPECT_EQ(query.after, (PageCursor{.at = "2024-01-01T00:00:00.000Z", .id = 4, .key = "AB"}));
  EXPECT_EQ(query.limit, 4294967295U);
  EXPECT_EQ(query.since->size(), 2U);
  EXPECT_EQ(query.sort, BookmarkSort::site);

  // The array form has no names: its 17 values are taken in field order, and the cursor inside is
  // an array as well. Moving or adding a field in the middle would change what such text means.
  // The sort is given as a map with one key and a null value, which reads the same as the plain
  // string "site".
  const BookmarkQuery from_array = read_or_fail<BookmarkQuery>(
      R"(["rust book",9223372036854775807,true,"work","example.org",true,true,false,true,false,true,true,-5,)"
      R"(["2024-01-01T00:00:00.000Z",4,"AB"],4294967295,["2024-01-01T00:00:00.000Z","2024-02-01T00:00:00.000Z"],)"
      R"({"site":null}])");
  EXPECT_EQ(from_array, query);
}

// Messages are compared in full. An integer outside its range is an "invalid value", while a value
// of another kind, such as 20.5 for a limit, is an "invalid type". Flags such as only_favorites
// refuse null, although the optional keys accept it as absent. A query array must have exactly 17
// values: 16 fails for being short and 18 for being long.
TEST(LibraryRecords, QueryReaderMessages) {
  const FailureCase cases[] = {
      {R"({"only_favorites":null})", "invalid type: null, expected a boolean"},
      {R"({"only_inbox":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit":20.5})", "invalid type: floating point `20.5`, expected u32"},
      {R"({"id":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"collection_id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"sort":"Newest"})", "unknown variant `Newest`, expected one of `newest`, `oldest`, `title`, `site`"},
      {R"({"sort":{"Newest":null}})", "unknown variant `Newest`, expected one of `newest`, `oldest`, `title`, `site`"},
      {R"({"sort":{"newest":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"sort":{"newest":null,"title":null}})", "invalid value: map, expected map with a single key"},
      {R"({"sort":{}})", "invalid value: map, expected map with a single key"},
      {R"({"sort":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"since":"2024"})", R"(invalid type: string "2024", expected a sequence)"},
      {R"({"since":["2024",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"after":[]})", "invalid length 0, expected struct PageCursor with 3 elements"},
      {R"({"after":["2024"]})", "invalid length 1, expected struct PageCursor with 3 elements"},
      {R"({"after":["2024",1,"AB",2]})", "invalid length 4, expected fewer elements in array"},
      {R"({"after":{"id":1}})", "missing field `at`"},
      {R"({"after":{"at":"2024"}})", "missing field `id`"},
      {R"({"after":"2024"})", R"(invalid type: string "2024", expected struct PageCursor)"},
      {"null", "invalid type: null, expected struct BookmarkQuery"},
      {R"("newest")", R"(invalid type: string "newest", expected struct BookmarkQuery)"},
      {"[null]", "invalid length 1, expected struct BookmarkQuery with 17 elements"},
      {"[null,null,false,null,null,false,false,false,false,null,false,false,null,null,null,null]",
       "invalid length 16, expected struct BookmarkQuery with 17 elements"},
      {"[null,null,false,null,null,false,false,false,false,null,false,false,null,null,null,null,null,1]",
       "invalid length 18, expected fewer elements in array"},
  };
  // The JSON is printed with a failure, because the table's rows have no names of their own.
  for (const auto& [json, message] : cases)
    EXPECT_EQ(read_message<BookmarkQuery>(json), message) << json;
}

// A cursor array may stop after the id, and the missing key then reads like a null one. Fewer than
// two values is an error, as the message table shows.
TEST(LibraryRecords, CursorReadsItsShortArrayAndItsText) {
  EXPECT_EQ(read_or_fail<PageCursor>(R"(["2024",7])"), (PageCursor{.at = "2024", .id = 7, .key = std::nullopt}));
  EXPECT_EQ(read_or_fail<PageCursor>(R"(["2024",7,null])"), (PageCursor{.at = "2024", .id = 7, .key = std::nullopt}));
  // Here the reader starts from raw text, so it must also cope with space around the value and
  // with keys in another order than the fields.
  const auto from_text =
      read_json_text<PageCursor>(" {\"id\":7,\"at\":\"2024\",\"key\":\"0F\"}\n", RepeatedKeys::refused);
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(*from_text, (PageCursor{.at = "2024", .id = 7, .key = "0F"}));
  // The array alone would read well; the stray x after it makes the whole text a syntax error
  // instead of being passed over.
  EXPECT_EQ(read_json_text<PageCursor>(R"(["2024",7] x)", RepeatedKeys::refused).error().kind, ReadErrorKind::syntax);

  // None of a starter link's three fields may be missing, in either form. Two values in an array
  // fail here, where a cursor would accept them.
  EXPECT_EQ(read_message<StarterLink>(R"({"url":"https://a.example","title":"A"})"), "missing field `description`");
  EXPECT_EQ(read_message<StarterLink>(R"(["https://a.example","A"])"),
            "invalid length 2, expected struct StarterLink with 3 elements");
  // One list may mix both forms: the first link is read as an array, and the error comes from
  // inside the second, which is an object.
  EXPECT_EQ(read_message<std::vector<StarterLink>>(R"([["u","t","d"],{"url":"u","title":"t","description":5}])"),
            "invalid type: integer `5`, expected a string");
}

// The cursor must hold the values that its view is ordered by, or the next page would start in the
// wrong place. The trash is checked ahead of the reading list, and both ignore the chosen sort.
TEST(LibraryRecords, NextPageCursorFollowsTheView) {
  // The three rows differ only in read_at and deleted_at, so a changed cursor can only come from
  // the rule under test.
  Bookmark read_one = full_bookmark();
  Bookmark unread = full_bookmark();
  unread.read_at = std::nullopt;
  Bookmark live = full_bookmark();
  live.deleted_at = std::nullopt;

  const auto query = [](bool only_trash, bool only_reading, std::optional<BookmarkSort> sort) {
    BookmarkQuery query;
    query.only_trash = only_trash;
    query.only_reading = only_reading;
    query.sort = sort;
    return query;
  };
  // Title is chosen for the reading list and the trash on purpose: their cursors must still come
  // out without a key.
  const BookmarkQuery reading = query(false, true, BookmarkSort::title);
  const BookmarkQuery trash = query(true, false, BookmarkSort::title);
  const BookmarkQuery both = query(true, true, std::nullopt);
  const BookmarkQuery by_title = query(false, false, BookmarkSort::title);
  const BookmarkQuery by_site = query(false, false, BookmarkSort::site);
  const BookmarkQuery oldest = query(false, false, BookmarkSort::oldest);
  const BookmarkQuery newest = query(false, false, std::nullopt);

  // The cases refer to the queries and rows above instead of copying them, so those must outlive
  // the table.
  struct Case {
    const BookmarkQuery& query;
    const Bookmark& last;
    PageCursor cursor;
  };
  const std::int64_t id = read_one.id;
  // For the reading list, "at" is a digit and a time. A read row gives "0" and its read_at, an
  // unread one "1" and its reading_at, so in descending text order the unread rows come first
  // whatever their dates. Title and site sorts add the row's stored key to its creation time;
  // oldest and newest need the creation time alone.
  const Case cases[] = {
      {reading, read_one, {.at = "02024-05-05T00:00:00.000Z", .id = id, .key = std::nullopt}},
      {reading, unread, {.at = "12024-05-04T00:00:00.000Z", .id = id, .key = std::nullopt}},
      {trash, read_one, {.at = "2024-05-03T00:00:00.000Z", .id = id, .key = std::nullopt}},
      {both, read_one, {.at = "2024-05-03T00:00:00.000Z", .id = id, .key = std::nullopt}},
      {by_title, live, {.at = "2024-05-01T10:00:00.000Z", .id = id, .key = "2B3C"}},
      {by_site, live, {.at = "2024-05-01T10:00:00.000Z", .id = id, .key = "4D"}},
      {oldest, live, {.at = "2024-05-01T10:00:00.000Z", .id = id, .key = std::nullopt}},
      {newest, live, {.at = "2024-05-01T10:00:00.000Z", .id = id, .key = std::nullopt}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(next_page_cursor(cases[i].query, cases[i].last), cases[i].cursor) << "case " << i;
}

} // namespace
} // namespace tessalytack::records
