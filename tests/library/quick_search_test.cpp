/*
 * Checks the quick search answer, the exact lookup of a saved address and the collection suggested
 * for a bookmark. Each test fills a fresh library through the fixture's helpers, makes the call
 * and compares the JSON answer or the tally with fixed values. The suggestion works in two steps:
 * suggest_collection_for counts the filed bookmarks of the same site, and suggestion_of turns that
 * tally into a suggestion or into none.
 */
#include "library/search/quick_search.hpp"

#include "library/collections/collection_suggestion.hpp"
#include "library/model_fixture.hpp"
#include "records/json_form.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessalytack::library {
namespace {

class QuickSearchTest : public ModelTest {
protected:
  std::int64_t collection(const std::string& name, std::optional<std::int64_t> parent = std::nullopt) {
    return checked(create_collection_row(connection_, name, parent, std::nullopt, std::nullopt)).id;
  }
  // Adds first and files with an update, since the seed has no collection. An empty `in` stores
  // NULL, which leaves the bookmark outside every collection.
  std::int64_t filed(const Seed& seed, std::optional<std::int64_t> in) {
    const std::int64_t id = add(seed);
    checked(db::execute(connection_, "UPDATE bookmarks SET collection_id = ?1 WHERE id = ?2", in, id));
    return id;
  }
  void retitle(std::int64_t id, const std::string& title) {
    checked(db::execute(connection_, "UPDATE bookmarks SET title = ?1 WHERE id = ?2", title, id));
  }
};

// A parent with a child collection, a collection without matches, and matches outside every
// collection, in the inbox, among the favourites and in the trash.
TEST_F(QuickSearchTest, AnswerMatchesTheGoldenFile) {
  const std::int64_t guides = collection("Guides");
  const std::int64_t deep = collection("Deep dives", guides);
  collection("Empty");
  retitle(filed(Seed("https://a.test/intro").site("a.test").created("2025-02-01T10:00:00.000Z"), guides),
          "Rust guide: intro");
  retitle(filed(Seed("https://b.test/async").site("b.test").created("2025-02-03T10:00:00.000Z").fav(), deep),
          "Async Rust in depth");
  retitle(filed(Seed("https://c.test/rust").site("c.test").created("2025-02-02T10:00:00.000Z").inbox(), std::nullopt),
          "Rust news");
  retitle(filed(Seed("https://d.test/go").site("d.test").created("2025-02-04T10:00:00.000Z"), guides), "Go guide");
  retitle(filed(Seed("https://e.test/old").trashed("2025-03-01T00:00:00.000Z"), guides), "Rust in the trash");

  const auto answer = quick_search(connection_, "  rust\t", records::Filter{records::FilterCollection{guides}});
  ASSERT_TRUE(answer) << answer.error().message;
  std::string golden =
      tessalytack::testing::read_file(tessalytack::testing::fixtures_dir() / "quick_search" / "collection_search.json");
  while (!golden.empty() && golden.back() == '\n')
    golden.pop_back();
  // Compared as text, so the order of the keys and the formatting count too.
  EXPECT_EQ(answer->dump(), golden);
}

TEST_F(QuickSearchTest, BlankTextListsTheFilterAndCountsTheLibrary) {
  // Two more than the 50 items of one answer, so `more` must be true. The creation times rise with
  // n, which puts number 51 first, and the even numbers make 26 favourites.
  for (int n = 0; n < 52; ++n) {
    Seed seed("https://a.test/" + std::to_string(n));
    seed.created(fmt::format("2025-01-01T00:00:{:02}.000Z", n));
    if (n % 2 == 0)
      seed.fav();
    add(seed);
  }
  add(Seed("https://a.test/trashed").trashed("2025-05-01T00:00:00.000Z"));

  const auto all = quick_search(connection_, "   ", records::Filter{records::FilterAll{}});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ((*all)["items"].size(), 50U);
  EXPECT_EQ((*all)["items"][0]["url"], "https://a.test/51");
  EXPECT_EQ((*all)["more"], true);
  // Seeds are triaged by default, so the inbox is empty. The trashed bookmark counts nowhere.
  EXPECT_EQ((*all)["counts"],
            (nlohmann::json{{"all", 52}, {"collections", nlohmann::json::array()}, {"favorites", 26}, {"inbox", 0}}));

  const auto favorites = quick_search(connection_, "", records::Filter{records::FilterFavorites{}});
  ASSERT_TRUE(favorites);
  EXPECT_EQ((*favorites)["items"].size(), 26U);
  EXPECT_EQ((*favorites)["more"], false);
  // The filter narrows the items, but the counts still cover the whole library.
  EXPECT_EQ((*favorites)["counts"]["all"], 52);
}

// The cut is by characters: a cut by bytes would leave half of the word and match both titles.
TEST_F(QuickSearchTest, LongTextIsCutToFiveHundredCharacters) {
  std::string word;
  for (int n = 0; n < 600; ++n)
    word += "é";
  // Each é takes two bytes in UTF-8, so 1000 bytes are 500 characters. The other title below gets
  // 500 bytes, or 250 characters.
  const std::string five_hundred = word.substr(0, 1000);
  const std::int64_t whole = add(Seed("https://a.test/whole"));
  retitle(whole, five_hundred + " end");
  retitle(add(Seed("https://a.test/half")), five_hundred.substr(0, 500) + " end");

  // The uncut word has 600 characters and would match neither title.
  const auto answer = quick_search(connection_, word, records::Filter{records::FilterAll{}});
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ((*answer)["items"].size(), 1U);
  EXPECT_EQ((*answer)["items"][0]["id"], whole);
  EXPECT_EQ((*answer)["counts"]["all"], 1);
}

TEST_F(QuickSearchTest, SavedLookupIsExactAndLiveOnly) {
  add(Seed("https://a.test/page"));
  add(Seed("https://a.test/gone").trashed("2025-05-01T00:00:00.000Z"));
  // Blanks around the address are trimmed, but a trailing slash or a capital in the host makes it
  // a different address.
  const struct {
    const char* address;
    bool saved;
  } cases[] = {
      {"https://a.test/page", true},  {"  https://a.test/page\n", true}, {"https://a.test/page/", false},
      {"https://A.test/page", false}, {"https://a.test/gone", false},    {"", false},
  };
  for (const auto& c : cases) {
    const auto answer = url_exists_live(connection_, c.address);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->dump(), c.saved ? R"({"ok":true,"saved":true})" : R"({"ok":true,"saved":false})") << c.address;
  }
}

TEST_F(QuickSearchTest, SuggestionNeedsTwoAndMoreThanHalf) {
  const std::int64_t a = collection("A");
  const std::int64_t b = collection("B");
  // The numbers leave out the bookmark asked about, although it is filed in B. In the first case B
  // holds three with it, yet the tally is 3 of 5. A leader needs at least two and more than half:
  // 3 of 5 passes, 2 of 4 does not.
  const struct {
    int in_a, in_b, loose, trashed_in_b;
    std::optional<std::int64_t> answer; // the suggested collection
    std::int64_t count, filed;
  } cases[] = {
      {3, 2, 0, 0, a, 3, 5},            // a clear leader
      {2, 2, 0, 0, std::nullopt, 2, 4}, // a tie is no leader; the lower id is the top row
      {1, 0, 0, 0, std::nullopt, 1, 1}, // one is not enough
      {0, 0, 3, 0, std::nullopt, 0, 0}, // outside every collection counts nowhere
      {2, 1, 5, 0, a, 2, 3},            // unfiled ones do not dilute
      {2, 1, 0, 3, a, 2, 3},            // trashed ones do not count
      {1, 3, 0, 0, b, 3, 4},
  };
  int site = 0;
  for (const auto& c : cases) {
    // A new site for each case keeps the bookmarks of earlier cases out of the tally.
    const std::string domain = "site" + std::to_string(++site) + ".test";
    int n = 0;
    // The counter gives each bookmark its own address. The lambda returns a Seed by value, so what
    // site() refers to is copied before the temporary ends.
    auto seed = [&] { return Seed("https://" + domain + "/" + std::to_string(++n)).site(domain); };
    // The bookmark asked about sits in B: its own collection may still lose or win.
    const std::int64_t asked = filed(seed(), b);
    for (int i = 0; i < c.in_a; ++i)
      filed(seed(), a);
    for (int i = 0; i < c.in_b; ++i)
      filed(seed(), b);
    for (int i = 0; i < c.loose; ++i)
      filed(seed(), std::nullopt);
    for (int i = 0; i < c.trashed_in_b; ++i)
      filed(seed().trashed("2025-05-01T00:00:00.000Z"), b);
    // Filed in B under another site, so it must not raise B's count.
    filed(Seed("https://other.test/" + domain).site("other.test"), b);

    const auto tally = suggest_collection_for(connection_, asked);
    ASSERT_TRUE(tally) << tally.error().message;
    EXPECT_EQ(tally->count, c.count) << domain;
    EXPECT_EQ(tally->filed, c.filed) << domain;
    const auto suggestion = suggestion_of(*tally);
    EXPECT_EQ(suggestion.has_value(), c.answer.has_value()) << domain;
    if (suggestion && c.answer) {
      EXPECT_EQ(records::to_json_text(*suggestion),
                fmt::format(R"({{"collection_id":{},"count":{},"filed":{}}})", *c.answer, c.count, c.filed))
          << domain;
    }
  }
}

TEST_F(QuickSearchTest, SuggestionForATrashedOrMissingBookmark) {
  const std::int64_t a = collection("A");
  const std::int64_t trashed = add(Seed("https://s.test/0").site("s.test").trashed("2025-05-01T00:00:00.000Z"));
  filed(Seed("https://s.test/1").site("s.test"), a);
  filed(Seed("https://s.test/2").site("s.test"), a);
  // Being in the trash does not stop a bookmark from getting a suggestion: its site has two live
  // ones, both in A.
  EXPECT_TRUE(suggestion_of(suggest_collection_for(connection_, trashed).value()).has_value());
  // An unknown id gives an empty tally and not an error.
  const auto missing = suggest_collection_for(connection_, 9999).value();
  EXPECT_FALSE(missing.clear);
  EXPECT_EQ(missing.filed, 0);
}

} // namespace
} // namespace tessalytack::library
