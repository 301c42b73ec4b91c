// Adding, following and checking links in the real program, driven through WebDriver against
// pages that loopback servers serve: the add dialog keeps the title its look-up found, the follow
// dialog says in its own words that a site cannot be read, and the link check says that nothing
// was checked yet, tells the end of a run and pauses when no site answers. The program looks at
// and checks pages on this machine only when a driven window asks it to.
#include "desktop/program_window.hpp"
#include "support/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kEnter = "\xEE\x80\x87";
constexpr const char* kGone = "return document.querySelector(arguments[0]) === null;";
constexpr const char* kStateIs =
    "return document.querySelector('[data-testid=links-page]')?.dataset.state === arguments[0];";

std::string text_of(WebDriverSession& page, const std::string& selector) {
  return page.execute("return document.querySelector(arguments[0])?.innerText ?? '';", json::array({selector})).dump();
}

class LinksWindow : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(program_.wait_for_starter_library()) << "the starter library was not made";
    page().find("[data-testid=card-list]");
  }

  WebDriverSession& page() { return program_.page(); }

  void add(const std::string& url) {
    (void)program_.invoke("add_bookmark",
                          {{"url", url}, {"title", url}, {"collectionId", nullptr}, {"tags", json::array()}});
  }

  void open_links() {
    page().click(page().find("[data-testid=more-button]"));
    page().click(page().find_by_role("menuitem", "Check links"));
    page().find("[data-testid=links-run]");
  }

  ProgramWindow program_{{.env = {{"TESSALYTACK_AUTOMATION_LOOPBACK_PAGES", "1"}}}};
};

TEST_F(LinksWindow, AddDialogSavesTheTitleItsLookUpFound) {
  HttpServer server;
  server.route("GET", "/tomatoes",
               HttpResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                            .body = "<html><head><title>Balcony tomatoes</title>"
                                    "<meta name=description content='Growing tomatoes in pots'></head></html>"});
  page().click(page().find_by_role("button", "New link"));
  page().type(page().find("[data-testid=add-link]"), server.url("/tomatoes"));
  page().press(kEnter);
  ASSERT_TRUE(page().wait_until(kTextHas, json::array({"[data-testid=add-preview]", "Balcony tomatoes"}), seconds(60)))
      << text_of(page(), "[data-testid=add-dialog]");
  page().press(kEnter);
  ASSERT_TRUE(page().wait_until(kGone, json::array({"[data-testid=add-dialog]"}), seconds(30)));

  const json saved = program_.invoke("get_bookmarks", {{"query", {{"search", "tomatoes"}}}}).at("items");
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0].at("title"), "Balcony tomatoes");
  EXPECT_EQ(saved[0].at("description"), "Growing tomatoes in pots");
  const std::string card = "[data-card=\"" + std::to_string(saved[0].at("id").get<std::int64_t>()) + "\"]";
  EXPECT_TRUE(page().wait_until(kTextHas, json::array({card, "Balcony tomatoes"}), seconds(30)))
      << text_of(page(), card);
}

TEST_F(LinksWindow, FollowDialogSaysInItsOwnWordsThatASiteCannotBeRead) {
  // A server that was there a moment ago: nothing listens on its port now.
  std::string gone;
  {
    HttpServer server;
    gone = server.url("/feed.xml");
  }
  page().click(page().find("[data-testid=mode-feeds]"));
  page().click(page().find_by_role("button", "Follow a site", "[data-testid=feeds-none]", seconds(30)));
  page().type(page().find("[data-testid=add-link]"), gone);
  EXPECT_TRUE(page().wait_until(kTextHas, json::array({"[data-testid=add-note]", "press Enter to find its feeds"})));
  page().press(kEnter);
  ASSERT_TRUE(page().wait_until(
      kTextHas, json::array({"[data-testid=feed-none]", "Couldn’t read this site. Check the address"}), seconds(60)))
      << text_of(page(), "[data-testid=add-dialog]");
  const std::string dialog = text_of(page(), "[data-testid=add-dialog]");
  EXPECT_EQ(dialog.find("Couldn't send"), std::string::npos) << dialog;
  EXPECT_EQ(dialog.find("Your text is kept"), std::string::npos) << dialog;
}

TEST_F(LinksWindow, LinkCheckSaysNothingWasCheckedThenEndsAndPausesWhenNoSiteAnswers) {
  std::optional<HttpServer> server(std::in_place);
  server->route("GET", "/ok", HttpResponse{});
  server->route("GET", "/gone", HttpResponse{.status = 404});
  add(server->url("/ok"));
  add(server->url("/gone"));

  // Before any check: no verdict on the links, and a way to start one.
  open_links();
  ASSERT_TRUE(
      page().wait_until(kTextHas, json::array({"[data-testid=links-intro]", "No check has run yet"}), seconds(30)))
      << text_of(page(), "[data-testid=links-run]");
  const std::string before = text_of(page(), "[data-testid=links-run]");
  EXPECT_EQ(before.find("Every link opens"), std::string::npos) << before;
  EXPECT_EQ(before.find("Checked: 0"), std::string::npos) << before;

  // A run to its end: the page leaves "Checking" and lists what is gone.
  page().click(page().find("[data-testid=links-start]"));
  ASSERT_TRUE(page().wait_until(
      kTextHas, json::array({"[data-testid=links-group-gone]", server->url("/gone").substr(7)}), seconds(120)))
      << text_of(page(), "[data-testid=links-page]");
  ASSERT_TRUE(page().wait_until(kGone, json::array({"[data-testid=links-running]"}), seconds(60)))
      << text_of(page(), "[data-testid=links-page]");
  EXPECT_TRUE(page().wait_until(kTextHas, json::array({"[data-testid=links-summary]", "Checked:"})));

  // Every site unreachable, also the one that answered before: the check pauses as offline rather
  // than calling each link gone.
  for (int i = 0; i < 3; ++i) {
    std::string base;
    {
      HttpServer closed;
      base = closed.url("/");
    }
    for (int link = 0; link < 3; ++link)
      add(base + "page" + std::to_string(link));
  }
  server.reset();
  page().click(page().find("[data-testid=links-check-again]"));
  ASSERT_TRUE(page().wait_until(kStateIs, json::array({"offline"}), seconds(120)))
      << text_of(page(), "[data-testid=links-page]");
  EXPECT_TRUE(page().wait_until(
      kTextHas, json::array({"[data-testid=links-run]", "The check paused: this computer seems to be offline."})));
  const json report = program_.invoke("get_link_check");
  EXPECT_EQ(report.at("state"), "offline") << report.dump();
}

} // namespace
} // namespace tessalytack::testing
