// The interface languages in the real program: a language chosen in Settings is kept across a
// restart, the system's languages are followed once "System" is chosen, and the longer languages
// fit the library view and Settings on the smallest window.
#include "desktop/program_window.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::testing {
namespace {

constexpr const char* kLanguageIs = "return document.documentElement.lang === arguments[0];";

constexpr const char* kTextIs = R"js(
  const element = document.querySelector(arguments[0]);
  return element !== null && element.innerText.trim() === arguments[1];
)js";

constexpr const char* kSystemEntryIs = R"js(
  const entry = document.querySelector('[data-testid=language-choice] option[value=system]');
  return entry !== null && entry.textContent === arguments[0];
)js";

constexpr const char* kChoiceIs = R"js(
  const select = document.querySelector('[data-testid=language-choice]');
  return select !== null && select.value === arguments[0];
)js";

// Every drawn element that shows interface text of its own and is wider inside than its box.
// Bookmark cards are left out: their titles and addresses are the person's and are cut on purpose.
constexpr const char* kOverflowing = R"js(
  const found = [];
  for (const element of document.querySelectorAll('body *')) {
    if (!(element instanceof HTMLElement) || element.closest('[data-card]') !== null) continue;
    if (element.getClientRects().length === 0 || element.clientWidth === 0) continue;
    const text = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE)
      .map((node) => node.textContent.trim()).join(' ').trim();
    if (text !== '' && element.scrollWidth > element.clientWidth)
      found.push(`${element.tagName} "${text}" ${element.scrollWidth} > ${element.clientWidth}`);
  }
  return found;
)js";

// The web view keeps the page's local storage in one SQLite file per origin, the value as UTF-16.
// A restart right after a choice would race the view's delayed write; this waits for it.
bool stored_choice_is(const ScopedXdgEnv& env, const std::string& value) {
  const auto file = env.data_home() / "tessalytack" / "localstorage" / "tack_localhost_0.localstorage";
  std::string wanted;
  for (char c : value)
    wanted += {c, '\0'};
  for (int attempt = 0; attempt < 200; ++attempt) {
    sqlite3* db = nullptr;
    std::string found;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM ItemTable WHERE key = 'tessalytack.language'", -1, &statement,
                             nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW)
        found.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    if (found == wanted)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

constexpr const char* kGeneralFolded = R"js(
  const toggle = document.querySelector('[data-testid=settings-group-general] > button');
  return toggle !== null && toggle.getAttribute('aria-expanded') === 'false';
)js";

// Opens Settings and, when it is folded, the General group that holds the language row.
void open_settings(WebDriverSession& page) {
  page.click(page.find("[data-testid=row-settings]"));
  page.find("[data-testid=settings-group-general]");
  if (page.execute(kGeneralFolded).get<bool>())
    page.click(page.find("[data-testid=settings-group-general] > button"));
  page.find("[data-testid=language-choice]");
}

// Picks an entry of the language row as a person does, by clicking it in the list.
void choose(WebDriverSession& page, const std::string& value) {
  open_settings(page);
  page.pick("[data-testid=language-choice]", value);
}

TEST(Languages, ChoiceInSettingsOutlivesARestart) {
  ProgramWindow program;
  struct Case {
    std::string code;
    std::string settings;
    std::string bookmarks;
  };
  for (const Case& c : std::vector<Case>{
           {"de", "Einstellungen", "Lesezeichen"}, {"ja", "設定", "ブックマーク"}, {"ru", "Настройки", "Закладки"}}) {
    SCOPED_TRACE(c.code);
    choose(program.page(), c.code);
    EXPECT_TRUE(program.page().wait_until(kLanguageIs, json::array({c.code})));
    EXPECT_TRUE(program.page().wait_until(kTextIs, json::array({"[data-testid=row-settings]", c.settings})));
    ASSERT_TRUE(stored_choice_is(program.env(), c.code));

    program.restart();
    EXPECT_TRUE(program.page().wait_until(kLanguageIs, json::array({c.code})));
    EXPECT_TRUE(program.page().wait_until(kTextIs, json::array({"[data-testid=section-title]", c.bookmarks})));
    open_settings(program.page());
    EXPECT_TRUE(program.page().wait_until(kChoiceIs, json::array({c.code})));
  }
}

TEST(Languages, SystemLanguagesAreFollowedOnceChosen) {
  ProgramWindow program({.env = {{"LANGUAGE", "fr_FR:fr"}}});
  // With nothing chosen yet the page is English, whatever the desktop prefers.
  EXPECT_TRUE(program.page().wait_until(kLanguageIs, json::array({"en"})));
  open_settings(program.page());
  EXPECT_TRUE(program.page().wait_until(kSystemEntryIs, json::array({"System — Français"})));

  choose(program.page(), "system");
  EXPECT_TRUE(program.page().wait_until(kLanguageIs, json::array({"fr"})));
  ASSERT_TRUE(stored_choice_is(program.env(), "system"));

  program.restart();
  EXPECT_TRUE(program.page().wait_until(kLanguageIs, json::array({"fr"})));
  EXPECT_TRUE(program.page().wait_until(kTextIs, json::array({"[data-testid=row-settings]", "Paramètres"})));
  open_settings(program.page());
  EXPECT_TRUE(program.page().wait_until(kChoiceIs, json::array({"system"})));
}

TEST(Languages, LongerLanguagesFitTheLibraryAndSettings) {
  ProgramWindow program;
  // The smallest window the program allows, where the toolbar and rows have the least room.
  program.page().resize(800, 550);
  for (const std::string code : {"ja", "ru", "sr-Latn"}) {
    SCOPED_TRACE(code);
    choose(program.page(), code);
    ASSERT_TRUE(program.page().wait_until(kLanguageIs, json::array({code})));
    EXPECT_EQ(program.page().execute(kOverflowing), json::array()) << "Settings";
    program.page().click(program.page().find("[data-testid=row-all]"));
    program.page().find("[data-testid=card-list]");
    EXPECT_EQ(program.page().execute(kOverflowing), json::array()) << "library";
  }
}

} // namespace
} // namespace tessalytack::testing
