/*
 * Runs the commands that save or refresh bookmarks and checks what the preview of the linked page
 * adds to them. A command goes through the dispatcher to a real library file, the app's preview
 * fetch requests the page from a local HTTP server, and the merged bookmark comes back as a
 * "bookmark-changed" event. Adding answers before its preview exists, so those tests poll the
 * recorded events, while refresh_preview answers with the merged bookmark itself. Throughout, a
 * preview fills gaps and leaves alone what was given or edited.
 */
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"
#include "pictures/picture_cache.hpp"
#include "pictures/picture_codecs.hpp"
#include "support/http_server.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_pictures.hpp"
#include "support/test_runtime.hpp"
#include "web/preview_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace tessalytack;
using namespace std::chrono_literals;
using commands::Json;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;

namespace {

bool loopback_or_public(const net::IpAddress& address) {
  return address == net::IpAddress::v4(127, 0, 0, 1) || net::is_public_ip(address);
}

// A library held by the program's state, with the preview fetch aimed at the test's own server.
class PreviewCommands : public ::testing::Test {
protected:
  // The setting is written before the connection moves into the state, after which it can be
  // reached only through the state's lock.
  PreviewCommands() {
    db::Connection connection = tessalytack::testing::open_fresh_library(dir.path() / "tessalytack.db");
    // A library the program makes waits for its starter collections, as this one must.
    MUST(db::execute(connection,
                     "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('starter_collections', 'pending')"));
    states.manage(library_db::db_state_new(std::move(connection), std::make_shared<offline::LibraryEffects>(),
                                           tessalytack::testing::test_runtime().make_serial()));
    // Set in the constructor's body because fetcher is declared after app and exists only by now.
    // Of the fetch result only the preview is handed on. The inner lambda is mutable because it
    // owns done, which can be moved but not copied.
    app.set_preview_fetch([this](std::string link, std::move_only_function<void(records::PagePreview)> done) {
      fetcher.fetch(std::move(link),
                    [done = std::move(done)](web::PreviewFetchResult fetched) mutable { done(fetched.preview); });
    });
  }

  // The events seen until `count` "bookmark-changed" arrived, or about ten seconds passed.
  std::vector<std::pair<std::string, Json>> events_until_changes(std::size_t count) {
    // Each poll takes events out of the sink and adds them here, so the count covers all polls,
    // and other events are returned in their place too. After a timeout it returns what it has, so
    // callers must check the size before indexing.
    std::vector<std::pair<std::string, Json>> seen;
    for (int wait = 0; wait < 500; ++wait) {
      for (auto& each : events.take())
        seen.push_back(std::move(each));
      if (std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.first == "bookmark-changed"; }) >=
          static_cast<std::ptrdiff_t>(count))
        break;
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  // The order matters: app refers to events and states, and dispatcher to app, so each must be
  // built after what it uses.
  HttpServer server;
  tessalytack::testing::TempDir dir;
  commands::RecordingSink events;
  commands::States states;
  commands::App app{events, states, tessalytack::testing::test_runtime()};
  web::PreviewFetcher fetcher{tessalytack::testing::test_runtime(), {.address_filter = loopback_or_public}};
  const commands::Dispatcher dispatcher{commands::command_table(), app};
};

// One link has its own address as title, the other a real title, to show in a single call which
// titles a page may replace.
TEST_F(PreviewCommands, StarterLibraryFetchesTheSavedLinksPreviewsFromTheirPagesAfterAnswering) {
  server.route("GET", "/one", HttpResponse{.body = "<title>Page one</title><meta name=description content='First'>"});
  server.route("GET", "/two",
               HttpResponse{.body = "<meta property=og:title content='Page two'>"
                                    "<meta property=og:image content='/two.png'>"});
  const Json links = Json::array({{{"url", server.url("/one")}, {"title", server.url("/one")}, {"description", ""}},
                                  {{"url", server.url("/two")}, {"title", "Two"}, {"description", ""}}});
  const auto answer = commands::call_command(dispatcher, "create_starter_library",
                                             Json{{"names", Json::array({"Reading"})}, {"links", links}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();

  const auto seen = events_until_changes(2);
  // One "library-invalidated" for the new library as a whole, then one change for each preview
  // stored.
  ASSERT_GE(seen.size(), 3U);
  EXPECT_EQ(seen[0].first, "library-invalidated");
  ASSERT_EQ(seen[1].first, "bookmark-changed");
  ASSERT_EQ(seen[2].first, "bookmark-changed");
  // Stored in the answer's order, which lists the links newest first.
  const Json& first = seen[2].second["bookmark"];
  EXPECT_EQ(first["url"], server.url("/one"));
  // A title equal to the address is replaced by the page's; a given one stays.
  EXPECT_EQ(first["title"], "Page one");
  EXPECT_EQ(first["description"], "First");
  const Json& second = seen[1].second["bookmark"];
  EXPECT_EQ(second["title"], "Two");
  // The page gave '/two.png'; it is stored as a full address, resolved against the page's own.
  EXPECT_EQ(second["image_url"], server.url("/two.png"));

  // One request per page. The picture named by the second page is kept as an address and not
  // fetched, as this test sets up no picture cache.
  EXPECT_EQ(server.requests().size(), 2U);
}

TEST_F(PreviewCommands, AddBookmarkLooksUpTheDescriptionOfANewLinkOnly) {
  server.route("GET", "/page", HttpResponse{.body = "<title>The page</title><meta name=description content='About'>"});
  // The same address each time, so the three calls meet a new link, a known one and a trashed one
  // in turn.
  const auto add = [&] {
    return commands::call_command(dispatcher, "add_bookmark",
                                  Json{{"url", server.url("/page")}, {"tags", Json::array()}});
  };

  const auto created = add();
  ASSERT_TRUE(created.resolved) << created.value.dump();
  // Answered before the preview exists.
  EXPECT_EQ(created.value["bookmark"]["description"], nullptr);
  // The first change is the add itself, the second the stored preview.
  const auto seen = events_until_changes(2);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].second["kind"], "created");
  EXPECT_EQ(seen[1].second["kind"], "updated");
  EXPECT_EQ(seen[1].second["bookmark"]["title"], "The page");
  EXPECT_EQ(seen[1].second["bookmark"]["description"], "About");

  // A known link, and one brought back from the trash, keep their data: no second look-up.
  ASSERT_TRUE(add().resolved);
  // The id from the first answer still fits, since adding a known link again makes no new
  // bookmark.
  const auto id = created.value["bookmark"]["id"];
  ASSERT_TRUE(commands::call_command(dispatcher, "trash_bookmark", Json{{"id", id}}).resolved);
  const auto restored = add();
  ASSERT_TRUE(restored.resolved);
  EXPECT_EQ(restored.value["restored"], true);
  // That no request follows can only be seen by waiting a little; the single request counted below
  // is the first add's.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.requests().size(), 1U);
}

// The title, description and picture are given with the call, and only the site name is left for
// the page to fill.
TEST_F(PreviewCommands, AddBookmarkKeepsWhatTheDialogFoundAndThePreviewFillsTheRest) {
  server.route("GET", "/page",
               HttpResponse{.body = "<title>Fetched title</title><meta name=description content='Fetched text'>"
                                    "<meta property=og:site_name content='Fetched site'>",
                            .delay = 300ms});
  // The delay of 300 ms on the page leaves time for the move below to change the bookmark while
  // the preview is still on its way.
  const auto created = commands::call_command(dispatcher, "add_bookmark",
                                              Json{{"url", server.url("/page")},
                                                   {"title", "Found title"},
                                                   {"tags", Json::array()},
                                                   {"description", "Found text"},
                                                   {"imageUrl", "https://pictures.example/found.png"}});
  ASSERT_TRUE(created.resolved) << created.value.dump();
  EXPECT_EQ(created.value["bookmark"]["title"], "Found title");
  EXPECT_EQ(created.value["bookmark"]["description"], "Found text");
  EXPECT_EQ(created.value["bookmark"]["image_url"], "https://pictures.example/found.png");
  // Moved into place at once, as the add dialog does, before the preview arrives.
  const auto id = created.value["bookmark"]["id"];
  ASSERT_TRUE(commands::call_command(
                  dispatcher, "bulk_update",
                  Json{{"ids", Json::array({id})}, {"change", {{"action", "move"}, {"collection_id", nullptr}}}})
                  .resolved);

  // Three changes are expected: the add, the move and the preview.
  const auto seen = events_until_changes(3);
  ASSERT_EQ(server.requests().size(), 1U);
  // Ends up as the newest state, after the preview was merged; the earlier events still lack the
  // site name.
  Json last;
  for (const auto& [name, payload] : seen)
    if (name == "bookmark-changed")
      last = payload["bookmark"];
  EXPECT_EQ(last["title"], "Found title");
  EXPECT_EQ(last["description"], "Found text");
  EXPECT_EQ(last["image_url"], "https://pictures.example/found.png");
  EXPECT_EQ(last["site_name"], "Fetched site");
}

// The move changes the bookmark between the add and the preview, and that must not count as an
// edit of the title.
TEST_F(PreviewCommands, AddBookmarkWithoutAFoundTitleTakesThePagesAfterAMove) {
  // Slow enough that the move lands first.
  server.route("GET", "/page", HttpResponse{.body = "<title>Fetched title</title>", .delay = 300ms});
  const auto created =
      commands::call_command(dispatcher, "add_bookmark", Json{{"url", server.url("/page")}, {"tags", Json::array()}});
  ASSERT_TRUE(created.resolved) << created.value.dump();
  const auto id = created.value["bookmark"]["id"];
  ASSERT_TRUE(commands::call_command(
                  dispatcher, "bulk_update",
                  Json{{"ids", Json::array({id})}, {"change", {{"action", "move"}, {"collection_id", nullptr}}}})
                  .resolved);
  // Waits for the title itself rather than for a number of events, and stays empty if it has not
  // come after 500 waits of 20 ms, about ten seconds.
  std::optional<Json> titled;
  for (int wait = 0; wait < 500 && !titled; ++wait) {
    for (auto& [name, payload] : events.take())
      if (name == "bookmark-changed" && payload["bookmark"]["title"] == "Fetched title")
        titled = payload["bookmark"];
    if (!titled)
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(titled);
}

// A bookmark written straight into the library, as earlier edits left it.
std::int64_t add_row(commands::States& states, const std::string& url, const std::string& title,
                     std::optional<std::string> description, std::optional<std::string> image,
                     std::optional<std::string> site_name, bool trashed = false) {
  // Holds the state's lock until return, so the command called next finds the connection free, and
  // the rowid read at the end belongs to this insert.
  auto connection = MUST(states.find<library_db::DbState>()->conn());
  // The uid is 16 random bytes as 32 hex digits, so rows do not clash. No revision is given; a new
  // row starts at 1, which the tests count from.
  MUST(db::execute(*connection,
                   "INSERT INTO bookmarks (uid, url, title, domain, description, image_url, site_name, created_at, "
                   "updated_at, deleted_at) VALUES (lower(hex(randomblob(16))), ?1, ?2, 'd', ?3, ?4, ?5, "
                   "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', ?6)",
                   url, title, description, image, site_name,
                   trashed ? std::optional<std::string>("2026-01-02T00:00:00.000Z") : std::nullopt));
  return connection->last_insert_rowid();
}

// The page offers the same data in each case; what the row already holds decides what is taken.
TEST_F(PreviewCommands, RefreshPreviewMergesThePageWithoutOverwritingEdits) {
  server.route("GET", "/page",
               HttpResponse{.body = "<title>Fetched title</title><meta name=description content='Fetched text'>"
                                    "<meta property=og:site_name content='Fetched site'>"});
  const std::string page = server.url("/page");
  // A missing description and an empty one both count as unfilled. A title is replaced only when
  // it is the address itself, so "Mine" stays even where the description is fetched.
  const struct {
    const char* name;
    std::string title;
    std::optional<std::string> description;
    std::string expected_title;
    std::string expected_description;
  } cases[] = {
      {"an edited title and description stay", "Mine", "My notes", "Mine", "My notes"},
      {"a title that is the address and no description", page, std::nullopt, "Fetched title", "Fetched text"},
      {"an empty description", "Mine", "", "Mine", "Fetched text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = add_row(states, page, c.title, c.description, std::nullopt, std::nullopt);
    // Unlike add_bookmark, this answers after the fetch, so the merged values can be read straight
    // from the answer.
    const auto answer = commands::call_command(dispatcher, "refresh_preview", Json{{"id", id}});
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    EXPECT_EQ(answer.value["title"], c.expected_title);
    EXPECT_EQ(answer.value["description"], c.expected_description);
    EXPECT_EQ(answer.value["site_name"], "Fetched site");
    // The row began at 1 and one refresh is one update, even where only the site name was new.
    EXPECT_EQ(answer.value["revision"], 2);
    const auto seen = events_until_changes(1);
    ASSERT_EQ(seen.size(), 1u);
    // The event carries the same bookmark as the answer, so other views can take it over without
    // asking again.
    EXPECT_EQ(seen[0].second["bookmark"], answer.value);
    // Every case uses the same address, so the row is removed before the next one. The lock lasts
    // for this statement only.
    MUST(db::execute(*MUST(states.find<library_db::DbState>()->conn()), "DELETE FROM bookmarks"));
  }
}

// A 404 yields nothing to merge, and an empty preview must not wipe the stored picture and site
// name.
TEST_F(PreviewCommands, RefreshPreviewOfAPageNowGoneKeepsWhatWasStored) {
  server.route("GET", "/gone", HttpResponse{.status = 404});
  const std::int64_t id =
      add_row(states, server.url("/gone"), "Kept", std::nullopt, "https://example.com/kept.png", "Kept site");
  const auto answer = commands::call_command(dispatcher, "refresh_preview", Json{{"id", id}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value["image_url"], "https://example.com/kept.png");
  EXPECT_EQ(answer.value["site_name"], "Kept site");
  EXPECT_EQ(answer.value["title"], "Kept");
  EXPECT_EQ(answer.value["revision"], 2) << "still counted as an update";
  EXPECT_EQ(events_until_changes(1).size(), 1u);
}

// Neither bookmark may be changed: the trashed one is answered as it stands, the unknown one is an
// error.
TEST_F(PreviewCommands, RefreshPreviewOfATrashedOrUnknownBookmark) {
  server.route("GET", "/page", HttpResponse{.body = "<title>Fetched</title>"});
  // The title is the address, which a refresh of a live bookmark would replace with "Fetched"; its
  // staying shows that nothing was merged.
  const std::int64_t trashed =
      add_row(states, server.url("/page"), server.url("/page"), std::nullopt, std::nullopt, std::nullopt, true);
  const auto answer = commands::call_command(dispatcher, "refresh_preview", Json{{"id", trashed}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value["revision"], 1) << "answered unchanged";
  EXPECT_EQ(answer.value["title"], server.url("/page"));
  EXPECT_EQ(events_until_changes(1).size(), 1u) << "and still told";

  // No row has this id. The events of the first call were already taken out above, so anything
  // found after the short wait would come from this one.
  const auto missing = commands::call_command(dispatcher, "refresh_preview", Json{{"id", 4242}});
  ASSERT_FALSE(missing.resolved);
  EXPECT_EQ(missing.value["code"], "not_found");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events.take().empty());
}

// The page names a picture, and the refresh must also lead to that picture being fetched and
// stored as a thumbnail file.
TEST_F(PreviewCommands, RefreshPreviewStartsTheBookmarksThumbnails) {
  // Pictures are fetched under limits of their own, so the local server has to be let through here
  // as well as in the page fetcher.
  net::FetchLimits limits = net::picture_fetch_limits;
  limits.address_filter = loopback_or_public;
  const auto cache =
      std::make_shared<pictures::PictureCache>(dir / "thumbs", dir / "tessalytack.db", std::nullopt, limits);
  // Managed in this test alone; the other tests run without a picture cache.
  states.manage(cache);
  states.manage(tessalytack::testing::test_picture_builds());
  // The buffer must match the shape: 4 by 4 pixels with 3 channels make 48 bytes.
  pictures::Raster red{4, 4, 3, std::vector<std::uint8_t>(48, 200)};
  const auto encoded = pictures::encode_png(red);
  ASSERT_TRUE(encoded);
  const std::vector<std::uint8_t>& png = *encoded;
  server.route("GET", "/page", HttpResponse{.body = "<meta property=og:image content='/picture.png'>"});
  // Built from a pair of iterators, so zero bytes inside the PNG do not cut the body short.
  server.route("GET", "/picture.png", HttpResponse{.body = std::string(png.begin(), png.end())});
  const std::int64_t id = add_row(states, server.url("/page"), "T", std::nullopt, std::nullopt, std::nullopt);
  const auto answer = commands::call_command(dispatcher, "refresh_preview", Json{{"id", id}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  const std::string image = answer.value["image_url"];
  // The file name follows from the stored picture address, so the test can work it out without
  // asking the cache. It ends in "jpg" although the source is a PNG.
  const auto stored =
      pictures::picture_file_name(cache->folder(), pictures::picture_key(image), pictures::PictureKind::Preview, "jpg");
  // The thumbnail may appear only after the answer, so the file is looked for up to 400 times, 25
  // ms apart, about ten seconds in all.
  for (int i = 0; i < 400 && !std::filesystem::exists(stored); ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(std::filesystem::exists(stored));
}

} // namespace
