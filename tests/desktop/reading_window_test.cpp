// Reading mode in the real program driven through WebDriver: a saved link whose page a loopback
// server serves is read, kept offline, and read again from its copy once the server is gone; and
// the first Escape from the queue leaves reading mode.
// The program admits loopback pages for its reader only when a driven window asks it to.
#include "desktop/program_window.hpp"
#include "support/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace tessalytack::testing {
namespace {

// The card's Read button shows on hover; a click from the script needs no pointer over it. The
// card can be drawn before its buttons, so the click waits for the button.
constexpr const char* kClickRead = "const read = document.querySelector(arguments[0] + ' [data-testid=card-read]');"
                                   "if (!read) return false; read.click(); return true;";

std::string article_page() {
  std::string paragraphs;
  for (int i = 0; i < 8; ++i)
    paragraphs += "<p>Balcony tomatoes want a deep pot, a sunny wall and water every evening; paragraph " +
                  std::to_string(i) + " of the loopback article about balcony gardens.</p>";
  return "<!doctype html><html lang=\"en\"><head><title>Balcony gardens</title></head><body><nav><a href=\"/\">Home</a>"
         "</nav><article><h1>Balcony gardens</h1>" +
         paragraphs + "</article></body></html>";
}

// Saves the address as "Balcony gardens" and puts it on the Reading list; answers its id.
std::int64_t add_to_reading(ProgramWindow& program, const std::string& url) {
  const json added = program.invoke(
      "add_bookmark", {{"url", url}, {"title", "Balcony gardens"}, {"collectionId", nullptr}, {"tags", json::array()}});
  const std::int64_t id = added.at("bookmark").at("id").get<std::int64_t>();
  program.invoke("bulk_update", {{"ids", json::array({id})}, {"change", {{"action", "reading"}, {"reading", true}}}});
  return id;
}

TEST(ReadingWindow, ReadsALoopbackPageSavesItOfflineAndShowsTheCopyOnceThePageIsGone) {
  auto server = std::make_unique<HttpServer>();
  server->route("GET", "/garden",
                HttpResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = article_page()});
  ProgramWindow program({.env = {{"TESSALYTACK_AUTOMATION_LOOPBACK_PAGES", "1"}}});
  WebDriverSession& page = program.page();
  const std::int64_t id = add_to_reading(program, server->url("/garden"));

  const std::string card = "[data-card=\"" + std::to_string(id) + "\"]";
  page.find(card);
  ASSERT_TRUE(page.wait_until(kClickRead, json::array({card}), std::chrono::seconds(30)));
  ASSERT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=reader-body]", "Balcony tomatoes want a deep pot"}),
                              std::chrono::seconds(60)))
      << page.execute("return document.querySelector('[data-testid=reading-mode]')?.innerText ?? '';").dump();

  page.click(page.find("[data-testid=offline-save]"));
  ASSERT_TRUE(
      page.wait_until(kTextHas, json::array({"[data-testid=notice]", "Saved offline"}), std::chrono::seconds(60)));
  const json copy = program.invoke("get_offline_copy", {{"bookmarkId", id}});
  ASSERT_TRUE(copy.is_object()) << copy.dump();
  EXPECT_EQ(copy.at("article").at("title"), "Balcony gardens");

  server.reset();
  page.click(page.find("[data-testid=reading-close]"));
  page.find(card + " [data-testid=offline-mark]");
  ASSERT_TRUE(page.wait_until(kClickRead, json::array({card}), std::chrono::seconds(30)));
  ASSERT_TRUE(
      page.wait_until("return document.querySelector('[data-testid=reader-article][data-from-copy=true]') !== null;",
                      json::array(), std::chrono::seconds(60)))
      << page.execute("return document.querySelector('[data-testid=reading-mode]')?.outerHTML.slice(0, 3000) ?? 'no "
                      "reading mode';")
             .dump();
  // Where this machine counts as offline (a namespace with loopback alone) the banner shows at
  // once; otherwise the copy offers the live page, and asking for it fails back to the copy.
  ASSERT_TRUE(page.wait_until("return document.querySelector('[data-testid=offline-banner]') !== null || "
                              "document.querySelector('[data-testid=reader-try-live]') !== null;",
                              json::array(), std::chrono::seconds(60)));
  if (page.execute("return document.querySelector('[data-testid=offline-banner]') === null;") == true)
    page.click(page.find("[data-testid=reader-try-live]"));
  EXPECT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=offline-banner]", "You’re offline"}),
                              std::chrono::seconds(60)));
  EXPECT_TRUE(
      page.wait_until(kTextHas, json::array({"[data-testid=reader-body]", "Balcony tomatoes want a deep pot"})));
}

TEST(ReadingWindow, TheFirstEscapeFromTheQueueLeavesReadingMode) {
  HttpServer server;
  server.route("GET", "/garden",
               HttpResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = article_page()});
  ProgramWindow program({.env = {{"TESSALYTACK_AUTOMATION_LOOPBACK_PAGES", "1"}}});
  WebDriverSession& page = program.page();
  const std::int64_t id = add_to_reading(program, server.url("/garden"));

  const std::string card = "[data-card=\"" + std::to_string(id) + "\"]";
  page.find(card);
  ASSERT_TRUE(page.wait_until(kClickRead, json::array({card}), std::chrono::seconds(30)));
  ASSERT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=reader-body]", "Balcony tomatoes want a deep pot"}),
                              std::chrono::seconds(60)));
  // A click on a queue item, as a person makes it; WebKit does not focus a button it clicks.
  page.click(page.find("[data-testid=queue-item]"));
  page.press("\xEE\x80\x8C"); // Escape
  EXPECT_TRUE(page.wait_until("return document.querySelector('[data-testid=reading-mode]') === null;", json::array(),
                              std::chrono::seconds(30)));
}

// With "Open links" set to the reader in the settings, Enter on a selected card reads the page in
// reading mode instead of handing it to the browser.
TEST(ReadingWindow, EnterOnACardOpensTheReaderWhereTheSettingsSay) {
  HttpServer server;
  server.route("GET", "/garden",
               HttpResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = article_page()});
  ProgramWindow program({.env = {{"TESSALYTACK_AUTOMATION_LOOPBACK_PAGES", "1"}}});
  WebDriverSession& page = program.page();
  const json added = program.invoke("add_bookmark", {{"url", server.url("/garden")},
                                                     {"title", "Balcony gardens"},
                                                     {"collectionId", nullptr},
                                                     {"tags", json::array()}});
  const std::string card = "[data-card=\"" + std::to_string(added.at("bookmark").at("id").get<std::int64_t>()) + "\"]";

  page.click(page.find("[data-testid=row-settings]"));
  page.find("[data-testid=settings-group-reading]");
  if (page.execute(
          "return !document.querySelector('[data-testid=settings-group-reading]').hasAttribute('data-open');") == true)
    page.click(page.find("[data-testid=settings-group-reading] > button"));
  page.pick("[data-testid=settings-open-links]", "browser");
  ASSERT_TRUE(page.wait_until("return localStorage.getItem('tessalytack.openLinks') === 'browser';"));
  page.pick("[data-testid=settings-open-links]", "reader");
  ASSERT_TRUE(page.wait_until("return localStorage.getItem('tessalytack.openLinks') === 'reader';"));

  page.click(page.find("[data-testid=row-all]"));
  page.find(card);
  // Selected as a click on the card's own surface selects it (its title link would follow it).
  page.execute("const c = document.querySelector(arguments[0]); c.click(); c.focus();", json::array({card}));
  page.press("\uE007");
  ASSERT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=reader-body]", "Balcony tomatoes want a deep pot"}),
                              std::chrono::seconds(60)))
      << page.execute("return document.querySelector('[data-testid=reading-mode]')?.innerText ?? 'no reading mode';")
             .dump();
  page.click(page.find("[data-testid=reading-close]"));
  EXPECT_TRUE(page.wait_until("return document.querySelector('[data-testid=reading-mode]') === null;"));
}

} // namespace
} // namespace tessalytack::testing
