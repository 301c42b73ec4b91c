/*
 * Checks how a new library gets its starter collections and links, and how previews for those
 * links are fetched later. Seeding works just while the starter_collections setting is "pending";
 * it removes that setting and records the uids of the saved links in starter_links, from which
 * starter_links_saved finds the rows again. The StarterTest cases use the fixture's connection,
 * while the preview cases build a DbState whose connection is reached through a lock. There the
 * saved links become targets, each page is fetched without the lock, and a stored preview is
 * announced as a change event.
 */
#include "library/bookmarks/starter.hpp"

#include "error/sqlite_error.hpp"
#include "library/bookmarks/starter_previews.hpp"
#include "library/model_fixture.hpp"
#include "library_db/db_state.hpp"
#include "library_db/settings.hpp"
#include "migrations/library_hooks.hpp"
#include "offline/library_effects.hpp"
#include "support/http_server.hpp"
#include "support/test_runtime.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessalytack::library {
namespace {

using records::StarterLink;
using Names = std::vector<std::string>;

// A new library, with the settings its first migration writes.
class StarterTest : public ModelTest {
protected:
  // Leaves starter_collections as "pending", without which seeding would create nothing. The base
  // SetUp is not called from here, so connection_ must already be open.
  void SetUp() override { checked(migrations::seed_new_library(connection_)); }

  // A read that yields no value comes back empty, which the tests take to mean that the setting is
  // absent.
  std::optional<std::string> setting(const char* key) {
    auto value = library_db::read_setting(connection_, key);
    return value ? std::optional(*value) : std::nullopt;
  }
  // SQL cannot bind a table name as a parameter, so it is joined into the text; the callers pass
  // fixed names.
  std::int64_t count(const char* table) {
    return checked(db::query_value<std::int64_t>(connection_, std::string("SELECT count(*) FROM ") + table));
  }
  // Links saved in the same millisecond share created_at, so the id decides between them.
  std::vector<std::string> newest_first_urls() {
    return checked(db::query_rows(connection_, "SELECT url FROM bookmarks ORDER BY created_at DESC, id DESC",
                                  db::column<std::string>(0)));
  }
};

// The hosts all have the same length, which the domain check in the seeding test relies on.
std::vector<StarterLink> five_links() {
  std::vector<StarterLink> links;
  for (int n = 1; n <= 5; ++n)
    links.push_back({"https://start" + std::to_string(n) + ".test/", "Start " + std::to_string(n), "About it"});
  return links;
}

TEST_F(StarterTest, SeedsOnceWithStylesAndLinksInTheGivenOrder) {
  ASSERT_EQ(setting("starter_collections"), "pending");
  auto links = five_links();
  // The spaces and line breaks around the URL and title must be trimmed away, and a description of
  // nothing but spaces must be stored as none.
  links[0].url = "  https://start1.test/ \n";
  links[0].title = "  Start 1\t";
  links[0].description = "   ";

  const auto seeded = seed_starter_library(connection_, Names{"Code", "Design", "Reading"}, links);
  ASSERT_TRUE(seeded) << seeded.error().message;
  ASSERT_EQ(seeded->collections.size(), 3U);
  // Colour and icon go by the position of the name in the list, not by the name itself.
  const std::pair<const char*, const char*> styles[] = {
      {"blue", "code"}, {"terracotta", "palette"}, {"green", "book-open"}};
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(seeded->collections[n].color, styles[n].first);
    EXPECT_EQ(seeded->collections[n].icon, styles[n].second);
    EXPECT_EQ(seeded->collections[n].parent_id, std::nullopt);
  }
  EXPECT_EQ(seeded->collections[2].name, "Reading");

  // The fifth link is saved first; newest first, the links read as they were given.
  ASSERT_EQ(seeded->links.size(), 5U);
  EXPECT_EQ(seeded->links.front().url, "https://start5.test/");
  EXPECT_EQ(seeded->links.back().url, "https://start1.test/");
  EXPECT_EQ(seeded->links.back().title, "Start 1");
  EXPECT_EQ(seeded->links.back().description, std::nullopt);
  EXPECT_EQ(seeded->links.front().description, "About it");
  for (const records::Bookmark& link : seeded->links) {
    EXPECT_EQ(link.source, "app");
    EXPECT_EQ(link.triaged_at, std::nullopt); // in the inbox
    EXPECT_EQ(link.domain, link.url.substr(8, 11));
  }
  EXPECT_EQ(newest_first_urls(),
            (std::vector<std::string>{"https://start1.test/", "https://start2.test/", "https://start3.test/",
                                      "https://start4.test/", "https://start5.test/"}));

  EXPECT_EQ(setting("starter_collections"), std::nullopt);
  // The list holds uids in the order of saving, so its first entry belongs to the fifth link
  // given, which is also the front of seeded->links.
  const auto uids = nlohmann::json::parse(setting("starter_links").value());
  ASSERT_EQ(uids.size(), 5U);
  EXPECT_EQ(uids[0], checked(db::query_value<std::string>(connection_, "SELECT uid FROM bookmarks WHERE id=?1",
                                                          seeded->links.front().id)));
  std::vector<std::int64_t> ids;
  for (const records::Bookmark& link : seeded->links)
    ids.push_back(link.id); // saved in id order
  EXPECT_EQ(starter_links_saved(connection_).value(), ids);

  // Again: nothing pending, nothing changes.
  const auto again = seed_starter_library(connection_, Names{"Other"}, five_links());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->collections.empty());
  EXPECT_TRUE(again->links.empty());
  EXPECT_EQ(count("collections"), 3);
  EXPECT_EQ(count("bookmarks"), 5);
}

TEST_F(StarterTest, BlankNamesUseUpTheirStyleAndOnlyThreeNamesCount) {
  const auto seeded = seed_starter_library(connection_, Names{" \t", "Design", "", "Fourth"}, {});
  ASSERT_TRUE(seeded) << seeded.error().message;
  // The blank first name uses up blue and code, so "Design" in second place gets terracotta and
  // palette. The empty third name uses the last style, and "Fourth" lies beyond the three places.
  ASSERT_EQ(seeded->collections.size(), 1U);
  EXPECT_EQ(seeded->collections[0].name, "Design");
  EXPECT_EQ(seeded->collections[0].color, "terracotta");
  EXPECT_EQ(seeded->collections[0].icon, "palette");
  // Nothing saved: the library is no longer pending and no link list is written.
  EXPECT_EQ(setting("starter_collections"), std::nullopt);
  EXPECT_EQ(setting("starter_links"), std::nullopt);
  // A missing link list reads as an empty one, not as an error.
  EXPECT_EQ(starter_links_saved(connection_).value(), std::vector<std::int64_t>{});
}

TEST_F(StarterTest, AnExistingNameRollsTheSeedingBack) {
  // The taken name is second in the list below, so a collection count of 1 also shows that "Code"
  // did not stay behind.
  checked(create_collection_row(connection_, "Design", std::nullopt, std::nullopt, std::nullopt));
  const auto failed = seed_starter_library(connection_, Names{"Code", "Design"}, five_links());
  ASSERT_FALSE(failed);
  EXPECT_EQ(error::error_from_sqlite(failed.error()).code, error::ErrorCode::conflict);
  EXPECT_EQ(count("collections"), 1);
  EXPECT_EQ(count("bookmarks"), 0);
  // The pending state has to survive the failure, or the second attempt further down would find
  // nothing to do.
  EXPECT_EQ(setting("starter_collections"), "pending");
  EXPECT_EQ(setting("starter_links"), std::nullopt);

  // Still pending, so a later request seeds.
  const auto seeded = seed_starter_library(connection_, Names{"Code", "Design 2"}, five_links());
  ASSERT_TRUE(seeded) << seeded.error().message;
  EXPECT_EQ(seeded->collections.size(), 2U);
  EXPECT_EQ(seeded->links.size(), 5U);
}

TEST_F(StarterTest, LinksThatCannotBeSavedAreSkipped) {
  // Both URLs come up again in the links below. A bookmark in the trash blocks its URL just as a
  // live one does.
  add(Seed("https://saved.test/"));
  add(Seed("https://trashed.test/").trashed("2025-05-01T00:00:00.000Z"));
  const std::vector<StarterLink> links = {
      {"https://twice.test/", "Earlier twin", "d"},
      {"https://saved.test/", "Saved", "d"},
      {"https://trashed.test/", "Trashed", "d"},
      {"ftp://files.test/", "Not web", "d"},
      {"not a link", "Not a link", "d"},
      {"https://blank.test/", " \n ", "d"},
      {"https://good.test/", "Good", "d"},
      {"https://twice.test/", "Later twin", "d"},
  };
  // Saving goes from the end of the list to its start, so the later twin is stored and the earlier
  // one is then the duplicate. Of the eight links two remain, and a skipped link does not make the
  // call fail.
  const auto seeded = seed_starter_library(connection_, Names{}, links);
  ASSERT_TRUE(seeded) << seeded.error().message;
  ASSERT_EQ(seeded->links.size(), 2U);
  EXPECT_EQ(seeded->links[0].title, "Later twin");
  EXPECT_EQ(seeded->links[1].url, "https://good.test/");
  EXPECT_EQ(nlohmann::json::parse(setting("starter_links").value()).size(), 2U);
}

TEST_F(StarterTest, CollectionsAloneConsumeThePendingState) {
  const auto made = seed_starter_collections(connection_, Names{"Code"});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->size(), 1U);
  // Seeding the collections has already used up the pending state, so this call succeeds but
  // brings in neither "More" nor the links.
  const auto later = seed_starter_library(connection_, Names{"More"}, five_links());
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->links.empty());
  EXPECT_EQ(count("bookmarks"), 0);
  // The name "Code" exists by now, yet this is an empty success and no conflict, because nothing
  // is pending any more.
  EXPECT_EQ(seed_starter_collections(connection_, Names{"Code"}).value().size(), 0U);
}

TEST_F(StarterTest, SavedStarterLinksFollowTrashAndPurge) {
  const auto seeded = seed_starter_library(connection_, Names{}, five_links()).value();
  const std::int64_t trashed = seeded.links[0].id;
  const std::int64_t purged = seeded.links[1].id;
  // All five go to the trash and one of them is then deleted for good. The four trashed rows still
  // count as saved starter links; the deleted one drops out although its uid was recorded.
  sql("UPDATE bookmarks SET deleted_at = '2025-05-01T00:00:00.000Z'");
  checked(db::execute(connection_, "DELETE FROM bookmarks WHERE id = ?1", purged));
  const std::vector<std::int64_t> left = starter_links_saved(connection_).value();
  EXPECT_EQ(left.size(), 4U);
  EXPECT_NE(std::ranges::find(left, trashed), left.end());
  EXPECT_EQ(std::ranges::find(left, purged), left.end());

  // A list that is not valid JSON must be reported as a database error, so that it is not mistaken
  // for an empty list.
  checked(library_db::write_setting(connection_, "starter_links", "[not json"));
  const auto broken = starter_links_saved(connection_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(error::error_from_sqlite(broken.error()).code, error::ErrorCode::database_error);
}

// ---- Previews, against pages served on 127.0.0.1 ----

struct CurlDeleter {
  // A unique_ptr does not call its deleter for a null pointer, so a handle that was never created
  // does not get here.
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The write callback for libcurl, which may call it several times for one body. The data has no
// terminating zero, hence the explicit length. Returning any other number than the bytes received
// would make libcurl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Finds the field by exact text, so the attributes must stand in the order and with the double
// quotes that the test server writes. The value ends at the next quote and is not unescaped; for
// /one the description is "Page of /one".
std::optional<std::string> meta_content(const std::string& html, const std::string& name) {
  const std::string marker = "<meta name=\"" + name + "\" content=\"";
  const std::size_t at = html.find(marker);
  if (at == std::string::npos)
    return std::nullopt;
  const std::size_t start = at + marker.size();
  return html.substr(start, html.find('"', start) - start);
}

// Stands in for the page preview fetch: a plain GET, and the two meta fields the pages carry.
records::PagePreview fetch_page(std::string_view url) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::string body;
  // libcurl needs a zero-terminated string, which a string_view does not promise.
  const std::string address(url);
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  // The option function is variadic and does not convert its arguments, so the numbers have to be
  // of type long.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for its timeouts, which does not go well with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  records::PagePreview preview;
  // A failed transfer gives an empty preview. An HTTP error status would not count as failed here,
  // since libcurl reports it as a completed transfer by default.
  if (curl_easy_perform(curl.get()) != CURLE_OK)
    return preview;
  preview.description = meta_content(body, "description");
  preview.image_url = meta_content(body, "image");
  return preview;
}

TEST(StarterPreviews, StoreEachPreviewAndAnnounceIt) {
  // Declared ahead of the state, so it is destroyed after it: the database file inside is closed
  // by then.
  tessalytack::testing::TempDir dir;
  db::Connection opened = tessalytack::testing::open_fresh_library(dir / "library.db");
  // Seeding comes first because the connection is moved into the state right after.
  checked(migrations::seed_new_library(opened));
  const auto state = library_db::DbState::make(std::move(opened), std::make_shared<offline::LibraryEffects>(),
                                               tessalytack::testing::test_runtime().make_serial());
  tessalytack::testing::HttpServer server;
  std::mutex seen_mutex;
  std::vector<bool> lock_free_while_fetching; // guarded by seen_mutex
  server.route("GET", "/*", [&](const tessalytack::testing::HttpRequest& request) {
    // Another command can take the lock while a page is fetched.
    const bool free = state->conn().has_value();
    // The result of conn() was a temporary that ended with its statement, so this handler does not
    // hold the library lock and this mutex together.
    std::lock_guard seen(seen_mutex);
    lock_free_while_fetching.push_back(free);
    return tessalytack::testing::HttpResponse{
        .status = 200,
        .headers = {{"Content-Type", "text/html"}},
        .body = "<html><head><meta name=\"description\" content=\"Page of " + request.path() +
                "\"><meta name=\"image\" content=\"https://img.test" + request.path() + ".png\"></head></html>"};
  });

  // Two links come without a description, to be filled from their pages; the second brings its
  // own, which the page must not replace.
  const std::vector<StarterLink> links = {{server.url("/one"), "One", ""},
                                          {server.url("/two"), "Two", "Given description"},
                                          {server.url("/three"), "Three", ""}};
  records::StarterResult seeded;
  {
    // The guard has to go out of scope before the fetching starts, because storing a preview takes
    // the same lock.
    auto connection = state->conn().value();
    seeded = seed_starter_library(*connection, Names{}, links).value();
    // Deleted for good before its preview comes: skipped without a report.
    checked(db::execute(*connection, "DELETE FROM bookmarks WHERE url = ?1", server.url("/three")));
  }
  // The result was made before the row was deleted, so it still names three links and gives three
  // targets.
  ASSERT_EQ(seeded.links.size(), 3U);

  std::vector<records::ChangeEvent> events;
  fetch_starter_previews(*state, starter_preview_targets(seeded.links), fetch_page,
                         [&](const records::ChangeEvent& change) { events.push_back(change); });

  std::vector<std::string> fetched;
  for (const auto& request : server.requests())
    fetched.push_back(request.path());
  // Pages are fetched in the order of saving, the last given link first. The deleted bookmark's
  // page is requested too; its absence shows when the preview is to be stored.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/three", "/two", "/one"}));
  {
    std::lock_guard seen(seen_mutex);
    EXPECT_EQ(lock_free_while_fetching, (std::vector<bool>{true, true, true}));
  }

  // The deleted link announces nothing, so the first event is for /two and the second for /one.
  ASSERT_EQ(events.size(), 2U);
  const records::Bookmark& two = events[0].bookmark.value();
  const records::Bookmark& one = events[1].bookmark.value();
  EXPECT_EQ(events[0].kind, records::ChangeKind::updated);
  EXPECT_EQ(two.url, server.url("/two"));
  EXPECT_EQ(events[0].id, two.id);
  // The saved links run /three, /two, /one, so index 1 is /two. Storing its preview counts as a
  // single change.
  EXPECT_EQ(events[0].revision, seeded.links[1].revision + 1);
  // The given description wins, while the image, which the link lacked, is taken from the page.
  EXPECT_EQ(two.description, "Given description");
  EXPECT_EQ(two.image_url, "https://img.test/two.png");
  EXPECT_EQ(one.description, "Page of /one");
  // fetch_page sets no title, and an absent title must leave the saved one alone.
  EXPECT_EQ(one.title, "One");
}

// A task that failed while holding the lock leaves it poisoned: every link is skipped, nothing is
// stored or announced, and the task still ends.
TEST(StarterPreviews, APoisonedLockSkipsEveryLink) {
  tessalytack::testing::TempDir dir;
  const auto state = library_db::DbState::make(tessalytack::testing::open_fresh_library(dir / "library.db"),
                                               std::make_shared<offline::LibraryEffects>(),
                                               tessalytack::testing::test_runtime().make_serial());
  try {
    // The exception destroys this guard while the stack unwinds, and that leaves the lock
    // poisoned. The check after the catch makes sure of it before the real test begins.
    auto held = state->conn().value();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(state->conn().has_value());
  int fetched = 0;
  int announced = 0;
  // The targets are written by hand because seeding would need the lock that is now unusable.
  const std::vector<StarterPreviewTarget> targets = {{1, "https://a.test/"}, {2, "https://b.test/"}};
  fetch_starter_previews(
      *state, targets,
      [&](std::string_view) {
        ++fetched;
        records::PagePreview preview;
        // With a title there is something to store, so the lack of events does not come from an
        // empty preview.
        preview.title = "T";
        return preview;
      },
      [&](const records::ChangeEvent&) { ++announced; });
  // The fetch comes before the lock is asked for, so both pages are still fetched.
  EXPECT_EQ(fetched, 2);
  EXPECT_EQ(announced, 0);
}

} // namespace
} // namespace tessalytack::library
