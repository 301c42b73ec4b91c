// The feeds view in the real program driven through WebDriver: a feed that a loopback server
// serves is followed from the follow dialog, refreshed, one of its posts read and saved, and the
// saved post found in the library view; a feed list (OPML) chosen in Settings is imported and its
// feeds followed. The program follows and fetches feeds on this machine only when a driven window
// asks it to.
#include "desktop/program_window.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tessalytack::testing {
namespace {

constexpr const char* kGone = "return document.querySelector(arguments[0]) === null;";
constexpr const char* kEnabled = "const e = document.querySelector(arguments[0]); return e !== null && !e.disabled;";
constexpr const char* kEnter = "\xEE\x80\x87";

std::string item(const HttpServer& server, int n, const std::string& title, const std::string& text) {
  return "<item><guid>" + server.url("/posts/" + std::to_string(n)) + "</guid><link>" +
         server.url("/posts/" + std::to_string(n)) + "</link><title>" + title + "</title><pubDate>Tue, 15 Dec 2026 0" +
         std::to_string(n) + ":00:00 GMT</pubDate><description><![CDATA[<p>" + text + "</p>]]></description></item>";
}

HttpResponse feed(const std::string& items) {
  return HttpResponse{.headers = {{"Content-Type", "application/rss+xml; charset=utf-8"}},
                      .body = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Balcony notes</title>"
                              "<link>http://127.0.0.1/</link>" +
                              items + "</channel></rss>"};
}

TEST(FeedsWindow, FollowsALoopbackFeedRefreshesItReadsAPostAndSavesItToTheLibrary) {
  HttpServer server;
  const std::string first = item(server, 1, "Seedlings in March", "Sow the tomatoes indoors in March.");
  const std::string second = item(server, 2, "Watering at dusk", "Water the balcony pots every evening at dusk.");
  server.route("GET", "/feed.xml", feed(first));
  ProgramWindow program({.env = {{"TESSALYTACK_AUTOMATION_LOOPBACK_PAGES", "1"}}});
  WebDriverSession& page = program.page();

  // Follow: the feeds view has none yet and offers the follow dialog.
  page.click(page.find("[data-testid=mode-feeds]"));
  page.click(page.find_by_role("button", "Follow a site", "[data-testid=feeds-none]", std::chrono::seconds(30)));
  page.type(page.find("[data-testid=add-link]"), server.url("/feed.xml"));
  page.press(kEnter);
  ASSERT_TRUE(page.wait_until(kEnabled, json::array({"[data-testid=add-save]"}), std::chrono::seconds(60)))
      << page.execute("return document.querySelector('[data-testid=add-dialog]')?.innerText ?? '';").dump();
  page.click(page.find("[data-testid=add-save]"));
  ASSERT_TRUE(page.wait_until(kGone, json::array({"[data-testid=add-dialog]"}), std::chrono::seconds(30)));
  ASSERT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=post-list]", "Seedlings in March"}),
                              std::chrono::seconds(60)))
      << page.execute("return document.querySelector('[data-testid=feeds-page]')?.innerText ?? '';").dump();
  const json feeds = program.invoke("list_feeds");
  ASSERT_EQ(feeds.size(), 1u) << feeds.dump();
  EXPECT_EQ(feeds[0].at("url"), server.url("/feed.xml"));

  // Refresh: the feed has a new post since.
  server.route("GET", "/feed.xml", feed(second + first));
  page.click(page.find("[data-testid=feeds-refresh]"));
  ASSERT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=post-list]", "Watering at dusk"}),
                              std::chrono::seconds(60)));

  // Read: the post opens in the reader and is marked read after a second.
  const json id = page.execute(
      "return [...document.querySelectorAll('[data-post]')].find((r) => r.innerText.includes(arguments[0]))"
      "?.dataset.post ?? null;",
      json::array({"Watering at dusk"}));
  ASSERT_TRUE(id.is_string()) << id.dump();
  const std::string row = "[data-post=\"" + id.get<std::string>() + "\"]";
  page.click(page.find(row));
  ASSERT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=reader-article]", "Water the balcony pots"}),
                              std::chrono::seconds(30)));
  ASSERT_TRUE(page.wait_until("return document.querySelector(arguments[0])?.hasAttribute('data-read') === true;",
                              json::array({row}), std::chrono::seconds(30)));

  // Save it to the library, then find it there.
  page.click(page.find("[data-testid=reader-save]"));
  ASSERT_TRUE(
      page.wait_until(kTextHas, json::array({"[data-testid=notice]", "Saved to Library"}), std::chrono::seconds(30)));
  const json saved = program.invoke("get_bookmarks", {{"query", {{"search", "Watering at dusk"}}}}).at("items");
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0].at("url"), server.url("/posts/2"));
  EXPECT_EQ(saved[0].at("source"), "feed");
  page.click(page.find("[data-testid=mode-bookmarks]"));
  const std::string card = "[data-card=\"" + std::to_string(saved[0].at("id").get<std::int64_t>()) + "\"]";
  EXPECT_TRUE(page.wait_until(kTextHas, json::array({card, "Watering at dusk"}), std::chrono::seconds(30)));
}

// Off until import_opml follows loopback feeds under the automation's allowance as subscribe_feed
// does; today it skips them as on this computer.
TEST(FeedsWindow, AFeedListChosenInSettingsIsPreviewedImportedAndItsFeedsFollowed) {
  HttpServer server;
  server.route("GET", "/birds.xml", feed(item(server, 1, "Swifts are back", "The swifts came back today.")));
  server.route("GET", "/tides.xml", feed(item(server, 2, "Spring tide", "A high tide this evening.")));
  const TempDir answers;
  const std::filesystem::path list = answers.path() / "from-another-reader.opml";
  write_file(list,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\"><head><title>Reader</title></head>"
             "<body><outline text=\"Outdoors\"><outline type=\"rss\" text=\"Birds\" xmlUrl=\"" +
                 server.url("/birds.xml") + "\"/><outline type=\"rss\" text=\"Tides\" xmlUrl=\"" +
                 server.url("/tides.xml") + "\"/></outline></body></opml>\n");
  write_file(answers.path() / "open", list.string());
  ProgramWindow program({.env = {{"TESSALYTACK_AUTOMATION_LOOPBACK_PAGES", "1"},
                                 {"TESSALYTACK_AUTOMATION_FILES", answers.path().string()}}});
  WebDriverSession& page = program.page();

  page.click(page.find("[data-testid=row-settings]"));
  if (!page.execute("return document.querySelector('[data-testid=settings-opml-import]') !== null;").get<bool>())
    page.click(page.find("[data-testid=settings-group-feeds] > button"));
  page.click(page.find("[data-testid=settings-opml-import]"));
  page.click(page.find_by_role("button", "Choose a file…", "[data-testid=import-dialog]"));
  ASSERT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=import-counts]", "Feeds in this file: 2"})))
      << page.execute("return document.querySelector('[role=dialog]')?.innerText ?? '';").dump();
  page.click(page.find("[data-testid=import-run]"));
  ASSERT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=import-headline]", "New feeds followed: 2"}),
                              std::chrono::seconds(60)))
      << page.execute("return document.querySelector('[role=dialog]')?.innerText ?? '';").dump();
  page.click(page.find_by_role("button", "Done", "[data-testid=import-dialog]"));

  const json feeds = program.invoke("list_feeds");
  ASSERT_EQ(feeds.size(), 2u) << feeds.dump();
  std::vector<std::string> urls;
  for (const json& followed : feeds)
    urls.push_back(followed.at("url").get<std::string>());
  std::ranges::sort(urls);
  EXPECT_EQ(urls, (std::vector<std::string>{server.url("/birds.xml"), server.url("/tides.xml")}));
  // The import starts a refresh: the posts of both feeds arrive in the feeds view.
  page.click(page.find("[data-testid=mode-feeds]"));
  EXPECT_TRUE(
      page.wait_until(kTextHas, json::array({"[data-testid=post-list]", "Swifts are back"}), std::chrono::seconds(60)))
      << page.execute("return document.querySelector('[data-testid=feeds-page]')?.innerText ?? '';").dump();
  EXPECT_TRUE(
      page.wait_until(kTextHas, json::array({"[data-testid=post-list]", "Spring tide"}), std::chrono::seconds(60)));
}

} // namespace
} // namespace tessalytack::testing
