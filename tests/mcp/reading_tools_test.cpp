// The four reading tools on a seeded library: page sizes, filters, cursors, search words that
// would be full-text syntax, cuts of long texts and lists, collection lookups, and paging a large
// library to its end under the answer budget.
#include "db/index_pause.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "mcp/mcp_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tessalytack::mcp {
namespace {

using nlohmann::json;

// Fills a real library and reads it back through complete tool messages, so argument reading,
// access, queries and the shaping of answers are all exercised together. Seeding gives each
// bookmark a known time, which makes the newest-first order predictable. Pages are then followed
// by handing each returned cursor to the next call until none comes back. The other tests write
// rows, tags and collections directly and look at what the tools find, cut or refuse.
class ReadingTools : public testing::McpLibrary {
public:
  // `count` live bookmarks saved one second apart, newest last.
  void seed(int count, const std::string& title = "Article") {
    run("BEGIN");
    for (int i = 0; i < count; ++i) {
      const std::int64_t id = add(fresh_url(), title + " " + std::to_string(i));
      MUST(db::execute(
          db(),
          "UPDATE bookmarks SET created_at=strftime('%Y-%m-%dT%H:%M:%fZ', '2024-01-01', ?1 || ' seconds') WHERE id=?2",
          i, id));
    }
    run("COMMIT");
  }
};

TEST_F(ReadingTools, SearchPagesAndItsArguments) {
  // The times run from 0 to 29 seconds past a fixed moment, so "Article 29" is the newest and
  // opens the first page.
  seed(30);
  const json latest = result("search_bookmarks", "{}");
  ASSERT_EQ(latest["bookmarks"].size(), 20u);
  EXPECT_EQ(latest["bookmarks"][0]["title"], "Article 29");
  EXPECT_EQ(latest["total"], 30);
  // Truncation does not mean that more pages follow: 10 bookmarks remain here, and only the cursor
  // says so.
  EXPECT_FALSE(latest["truncated"]);
  ASSERT_TRUE(latest["next_cursor"].is_string());

  const json next = result("search_bookmarks", json{{"cursor", latest["next_cursor"]}}.dump());
  EXPECT_EQ(next["bookmarks"].size(), 10u);
  EXPECT_EQ(next["bookmarks"][0]["title"], "Article 9");
  // The total comes with the first page only; a page reached by a cursor has null there.
  EXPECT_TRUE(next["total"].is_null());
  EXPECT_TRUE(next["next_cursor"].is_null());

  // A limit outside the range is moved to its nearest end instead of refused: 0 becomes 1 and 500
  // becomes 50. With 30 bookmarks the upper end cannot show yet, hence the second seeding to 60.
  EXPECT_EQ(result("search_bookmarks", R"({"limit":0})")["bookmarks"].size(), 1u);
  EXPECT_EQ(result("search_bookmarks", R"({"limit":500})")["bookmarks"].size(), 30u);
  seed(30, "More");
  EXPECT_EQ(result("search_bookmarks", R"({"limit":500})")["bookmarks"].size(), 50u);
  // An empty cursor counts as none, which the total shows, since only a first page carries it.
  EXPECT_EQ(result("search_bookmarks", R"({"cursor":""})")["total"], 60);

  struct Refused {
    const char* arguments;
    const char* answer;
  };
  // Two kinds of refusal: arguments that cannot be read give "ok": false with a code, while a
  // well-formed cursor string that does not decode gives "ok": true with an error sentence for the
  // assistant.
  const Refused refused[] = {
      {R"({"limit":-1})",
       R"({"code":"invalid_params","message":"invalid value: integer `-1`, expected u32","ok":false})"},
      {R"({"filter":null})",
       R"({"code":"invalid_params","message":"invalid type: null, expected string or map","ok":false})"},
      {R"({"cursor":"abc"})",
       R"({"access":"read_and_add","error":"cursor: not a next_cursor of Tessaly Tack","ok":true})"},
      {R"({"colour":"red"})",
       R"({"code":"invalid_params","message":"unknown field `colour`, expected one of `query`, `collection_id`, `collection`, `tag`, `filter`, `limit`, `cursor`","ok":false})"},
  };
  for (const Refused& r : refused)
    EXPECT_EQ(call("search_bookmarks", r.arguments), r.answer) << r.arguments;
}

TEST_F(ReadingTools, SearchWordsNeverBecomeIndexSyntax) {
  // The raw string needs its own delimiter because the title contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  const std::int64_t id = add(fresh_url(), R"x(Say "NEAR(a b)" -x * and "quote)x");
  MUST(db::execute(db(), "UPDATE bookmarks SET notes='tagged \"near\"' WHERE id=?1", id));
  // Each of these is an operator, an open quote or a column filter in full-text syntax. Reading
  // the result already fails the test if the call gives an error, so the array check only confirms
  // the shape.
  for (const char* query : {R"x("NEAR(a b)")x", "NEAR(", "*", "-x", "\"", "\"quote", "a\" OR \"b", "AND", "x:y"}) {
    const json found = result("search_bookmarks", json{{"query", query}}.dump());
    EXPECT_TRUE(found["bookmarks"].is_array()) << query;
    const json tagged = result("search_bookmarks", json{{"tag", query}}.dump());
    // The bookmark has no tags, so any hit would mean that the tag filter had matched its title or
    // notes.
    EXPECT_EQ(tagged["bookmarks"].size(), 0u) << query;
  }
  // An open parenthesis or a lone quote still finds the bookmark by the word it holds.
  EXPECT_EQ(result("search_bookmarks", R"({"query":"NEAR(a"})")["bookmarks"].size(), 1u);
  EXPECT_EQ(result("search_bookmarks", R"({"query":"\"quote"})")["bookmarks"].size(), 1u);
}

TEST_F(ReadingTools, LongTextsAndListsAreCut) {
  const std::int64_t id = add(fresh_url(), "Tagged");
  MUST(db::execute(db(), "UPDATE bookmarks SET notes=?1 WHERE id=?2", std::string(5000, 'n'), id));
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i)
    names.push_back("t" + std::to_string(100 + i));
  MUST(library::set_bookmark_tags(db(), id, names, "2024-01-01T00:00:00.000Z"));
  const json detail = result("get_bookmark", json{{"id", id}}.dump())["bookmark"];
  EXPECT_EQ(detail.size(), 15u);
  // Only 20 of the 25 tags are shown, and the notes keep 4,000 of their 5,000 characters with the
  // ellipsis on top.
  EXPECT_EQ(detail["tags"].size(), 20u);
  EXPECT_EQ(detail["notes"], std::string(4000, 'n') + "\u2026");

  // Setting the deletion time puts the bookmark in the trash. The answer is then the same as for
  // id 999, which never existed, so a caller cannot tell the two apart.
  MUST(db::execute(db(), "UPDATE bookmarks SET deleted_at='2024-02-01T00:00:00.000Z' WHERE id=?1", id));
  EXPECT_EQ(call("get_bookmark", json{{"id", id}}.dump()),
            R"({"access":"read_and_add","error":"Tessaly Tack has no such bookmark outside the trash.","ok":true})");
  EXPECT_EQ(call("get_bookmark", R"({"id":999})"),
            R"({"access":"read_and_add","error":"Tessaly Tack has no such bookmark outside the trash.","ok":true})");

  const std::int64_t live = add(fresh_url(), "Many tags");
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i)
    many.push_back("tag " + std::to_string(i));
  MUST(library::set_bookmark_tags(db(), live, many, "2024-01-01T00:00:00.000Z"));
  // Null arguments count as no arguments. The list stops at 500 of the 600 tags and says so.
  const json listed = result("list_tags", "null");
  EXPECT_EQ(listed["tags"].size(), 500u);
  EXPECT_TRUE(listed["truncated"]);
  EXPECT_EQ(call("list_tags", R"({"x":1})"),
            R"({"code":"invalid_params","message":"unknown field `x`, there are no fields","ok":false})");
}

TEST_F(ReadingTools, CollectionsAreFoundByIdOrFoldedName) {
  // Two names differ only in case. The search for " Work " ignores case and outer spaces and
  // settles on the one added first; the other is empty and would give no bookmark.
  const std::int64_t work = add_collection("work");
  add_collection("WORK");
  const std::int64_t other = add_collection("Other");
  add(fresh_url(), "In work", "collection_id=" + std::to_string(work));
  add(fresh_url(), "Elsewhere", "collection_id=" + std::to_string(other));

  const json by_name = result("search_bookmarks", R"({"collection":" Work "})");
  ASSERT_EQ(by_name["bookmarks"].size(), 1u);
  EXPECT_EQ(by_name["bookmarks"][0]["collection"], "work");
  // The id takes precedence over the name: "Other" exists, yet the unknown id 99 decides the
  // answer.
  EXPECT_EQ(
      call("search_bookmarks", R"({"collection_id":99,"collection":"Other"})"),
      R"({"access":"read_and_add","error":"Tessaly Tack has no collection with id 99; list_collections lists them.","ok":true})");
  EXPECT_EQ(
      call("search_bookmarks", R"({"collection":"Nowhere"})"),
      R"({"access":"read_and_add","error":"Tessaly Tack has no collection named «Nowhere»; give its collection_id from list_collections.","ok":true})");
  const json listed = result("list_collections", "{}");
  EXPECT_EQ(listed["collections"].size(), 3u);
  // Whole objects are compared, so a missing, extra or differently typed field fails as well as a
  // wrong count.
  const json item{{"bookmarks", 1}, {"id", work}, {"name", "work"}, {"parent_id", nullptr}};
  EXPECT_NE(std::ranges::find(listed["collections"], item), listed["collections"].end()) << listed.dump();
}

TEST_F(ReadingTools, PagingALargeLibraryReturnsEveryBookmarkOnce) {
  // Long titles and addresses, so that the budget cuts pages short of the asked-for 50.
  constexpr int kCount = 20000;
  const std::string title(300, 't');
  // The pages are read without search words, so the text index need not follow the rows.
  auto paused = MUST(db::IndexPauseGuard::pause(db()));
  // One transaction holds all 20,000 rows, which spares a commit for each insert.
  run("BEGIN");
  for (int i = 0; i < kCount; ++i) {
    const std::string url = "https://example.org/" + std::to_string(i) + "/" + std::string(2000, 'p');
    // Only two times are used: 2,858 rows share the first and 17,142 the second. A cursor that
    // remembered the time alone would skip or repeat rows within such a group, so this forces it
    // to tell equal times apart.
    MUST(db::execute(db(),
                     "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, triaged_at) "
                     "VALUES (lower(hex(randomblob(16))), ?1, ?2, 'example.org', ?3, ?3, ?3)",
                     url, title, i % 7 == 0 ? std::string("2024-01-01T00:00:00.000Z") : "2024-01-02T00:00:00.000Z"));
  }
  run("COMMIT");
  MUST(paused.resume());
  std::set<std::int64_t> seen;
  std::string cursor;
  int pages = 0;
  bool cut = false;
  allow(records::Access::read);
  while (true) {
    records::Json arguments{{"limit", 50}};
    if (!cursor.empty())
      arguments["cursor"] = cursor;
    // Built as a value and handed to the bridge directly, because the fixture's own call would
    // store the access level again for every page.
    const records::Json message{
        {"type", "mcp"}, {"protocol", 2}, {"client", "test"}, {"tool", "search_bookmarks"}, {"arguments", arguments}};
    const McpOutcome outcome = handle_mcp_message(db(), journal(), message, values::UtcTime{});
    ASSERT_TRUE(outcome.answer.contains("result")) << outcome.answer.dump();
    const json& page = outcome.answer["result"];
    if (pages == 0)
      EXPECT_EQ(page["total"], kCount);
    else
      EXPECT_TRUE(page["total"].is_null());
    cut = cut || page["truncated"].get<bool>();
    // Inserting reports false for an id already seen, which catches repeats; bookmarks left out
    // show in the final count.
    for (const json& bookmark : page["bookmarks"])
      EXPECT_TRUE(seen.insert(bookmark["id"].get<std::int64_t>()).second);
    ++pages;
    // Only a null cursor ends the loop. A page with fewer than 50 bookmarks is no sign of the end,
    // since the budget shortens pages in the middle too.
    if (page["next_cursor"].is_null())
      break;
    cursor = page["next_cursor"].get<std::string>();
  }
  // At least one page must have been shortened; otherwise the run would not have tested going on
  // after a cut.
  EXPECT_TRUE(cut);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
}

} // namespace
} // namespace tessalytack::mcp
