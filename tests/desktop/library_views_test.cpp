// The library's views in the real program, driven as a person would through WebDriver: adding a
// link in the add dialog, retitling it in the editor, filing it in a collection made in the
// sidebar's tree and finding it by search; each checked on the page and in the library itself.
// Addresses are under .invalid so that no page fetch waits on the network.
#include "desktop/program_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tessalytack::testing {
namespace {

constexpr const char* kCardTitles = R"js(
  return [...document.querySelectorAll('[data-card] [data-card-title]')].map((title) => title.textContent);
)js";

constexpr const char* kTitlesAre = R"js(
  const shown = [...document.querySelectorAll('[data-card] [data-card-title]')].map((title) => title.textContent);
  return JSON.stringify(shown) === JSON.stringify(arguments[0]);
)js";

constexpr const char* kShowsTitles = R"js(
  const shown = [...document.querySelectorAll('[data-card] [data-card-title]')].map((title) => title.textContent);
  return arguments[0].every((title) => shown.includes(title)) && !arguments[1].some((title) => shown.includes(title));
)js";

constexpr const char* kTextIs = R"js(
  const element = document.querySelector(arguments[0]);
  return element !== null && element.innerText.trim() === arguments[1];
)js";

constexpr const char* kGone = "return document.querySelector(arguments[0]) === null;";

class LibraryViews : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(program_.wait_for_starter_library()) << "the starter library was not made";
    page().find("[data-testid=card-list]");
  }

  WebDriverSession& page() { return program_.page(); }

  json add(const std::string& url, const std::string& title) {
    return program_
        .invoke("add_bookmark", {{"url", url}, {"title", title}, {"collectionId", nullptr}, {"tags", json::array()}})
        .at("bookmark");
  }

  json stored(std::int64_t id) { return program_.invoke("get_bookmarks", {{"query", {{"id", id}}}}).at("items"); }

  // Waits until every title of `shown` is on a card and none of `hidden` is.
  bool shows(const std::vector<std::string>& shown, const std::vector<std::string>& hidden = {}) {
    return page().wait_until(kShowsTitles, json::array({shown, hidden}));
  }

  std::string card(std::int64_t id) { return "[data-card=\"" + std::to_string(id) + "\"]"; }

  void open_card_menu(std::int64_t id) { page().click(page().find_by_role("button", "More actions", card(id))); }

  ProgramWindow program_;
};

TEST_F(LibraryViews, AddDialogSavesATypedLink) {
  page().click(page().find_by_role("button", "New link"));
  page().find_by_role("dialog", "New link");
  // Without a scheme the link is taken as https.
  page().type(page().find_by_role("textbox", "Paste or type a link", "[data-testid=add-dialog]"),
              "example.invalid/from-the-dialog");
  page().click(page().find_by_role("button", "Save", "[data-testid=add-dialog]"));

  EXPECT_TRUE(page().wait_until(kGone, json::array({"[data-testid=add-dialog]"})));
  EXPECT_TRUE(page().wait_until(kTextHas, json::array({"[data-testid=notice]", "Saved to Library"})));
  const std::string url = "https://example.invalid/from-the-dialog";
  EXPECT_TRUE(page().wait_until(
      "return document.querySelector(`[data-card-title][href=\"${arguments[0]}\"]`) !== null;", json::array({url})));

  const json found = program_.invoke("get_bookmarks", {{"query", {{"search", "from-the-dialog"}}}}).at("items");
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0].at("url"), url);
  EXPECT_EQ(found[0].at("collection_id"), nullptr);
  EXPECT_EQ(found[0].at("deleted_at"), nullptr);
}

TEST_F(LibraryViews, EditorRetitlesABookmark) {
  const std::int64_t id = add("https://example.invalid/draft", "Draft title").at("id");
  ASSERT_TRUE(shows({"Draft title"}));
  open_card_menu(id);
  page().click(page().find_by_role("menuitem", "Edit"));
  const std::string title = page().find_by_role("textbox", "Title", "[data-testid=editor]");
  page().clear(title);
  page().type(title, "Final title");
  page().click(page().find_by_role("button", "Save", "[data-testid=editor]"));

  EXPECT_TRUE(page().wait_until(kGone, json::array({"[data-testid=editor]"})));
  EXPECT_TRUE(shows({"Final title"}, {"Draft title"}));
  const json kept = stored(id);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("title"), "Final title");
  EXPECT_EQ(kept[0].at("url"), "https://example.invalid/draft");
}

// Below 1150 px the editor is a drawer over the list; closing it, by Escape or by its Cancel,
// puts the focus back on the card it was opened from.
TEST_F(LibraryViews, NarrowerWindowEditsInADrawerAndFocusGoesBackToTheCard) {
  page().resize(1000, 760);
  ASSERT_TRUE(page().wait_until("return window.innerWidth < 1150;"))
      << page().execute("return window.innerWidth;").dump();
  const std::int64_t id = add("https://example.invalid/drawer", "In a drawer").at("id");
  ASSERT_TRUE(shows({"In a drawer"}));
  for (const std::string way : {"Escape", "Cancel"}) {
    SCOPED_TRACE(way);
    open_card_menu(id);
    page().click(page().find_by_role("menuitem", "Edit"));
    page().find("[data-testid=editor-drawer] [data-testid=editor]");
    if (way == "Escape")
      page().press("\uE00C");
    else
      page().click(page().find_by_role("button", "Cancel", "[data-testid=editor]"));
    EXPECT_TRUE(page().wait_until(kGone, json::array({"[data-testid=editor-drawer]"})));
    EXPECT_TRUE(
        page().wait_until("return document.activeElement?.closest('[data-card]')?.dataset.card === arguments[0];",
                          json::array({std::to_string(id)})))
        << page().execute("return document.activeElement?.outerHTML.slice(0, 120) ?? '';").dump();
  }
}

TEST_F(LibraryViews, CollectionMadeInTheTreeReceivesAMovedBookmark) {
  const std::int64_t id = add("https://example.invalid/filed", "Filed page").at("id");
  ASSERT_TRUE(shows({"Filed page"}));
  page().click(page().find_by_role("button", "New collection"));
  page().type(page().find_by_role("textbox", "Name", "[data-testid=collection-dialog]"), "Projects");
  page().click(page().find_by_role("button", "Create", "[data-testid=collection-dialog]"));
  EXPECT_TRUE(page().wait_until(kGone, json::array({"[data-testid=collection-dialog]"})));
  page().find_by_role("treeitem", "Projects");

  std::int64_t collection = 0;
  for (const json& c : program_.invoke("get_collections"))
    if (c.at("name") == "Projects")
      collection = c.at("id");
  ASSERT_NE(collection, 0) << "the library holds no collection Projects";

  open_card_menu(id);
  page().click(page().find_by_role("menuitem", "Move to"));
  page().click(page().find_by_role("menuitem", "Projects"));
  // The tree counts the bookmark in its new collection; opening the collection lists it alone.
  const std::string row = "[data-testid=collection-" + std::to_string(collection) + "]";
  EXPECT_TRUE(page().wait_until(kTextIs, json::array({row, "Projects\n1"})))
      << page().execute("return document.querySelector(arguments[0])?.innerText;", json::array({row}));
  page().click(page().find_by_role("treeitem", "Projects"));
  EXPECT_TRUE(page().wait_until(kTextIs, json::array({"[data-testid=section-title]", "Projects"})));
  EXPECT_TRUE(page().wait_until(kTitlesAre, json::array({json::array({"Filed page"})})))
      << page().execute(kCardTitles).dump();

  const json in_collection = program_.invoke("get_bookmarks", {{"query", {{"collection_id", collection}}}}).at("items");
  ASSERT_EQ(in_collection.size(), 1u) << in_collection.dump();
  EXPECT_EQ(in_collection[0].at("id"), id);
}

TEST_F(LibraryViews, SearchNarrowsTheListToWhatTheLibraryFinds) {
  const std::int64_t quokka = add("https://example.invalid/quokka", "Quokka habits").at("id");
  add("https://example.invalid/wombat", "Wombat burrows");
  ASSERT_TRUE(shows({"Quokka habits", "Wombat burrows"}));
  const std::string search = page().find_by_role("searchbox", "Search");
  page().type(search, "quokka");

  EXPECT_TRUE(page().wait_until(kTitlesAre, json::array({json::array({"Quokka habits"})})))
      << page().execute(kCardTitles).dump();
  const json found = program_.invoke("get_bookmarks", {{"query", {{"search", "quokka"}}}}).at("items");
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0].at("id"), quokka);

  // Escape clears the search and the whole list comes back.
  page().type(search, "\xEE\x80\x8C");
  EXPECT_TRUE(shows({"Quokka habits", "Wombat burrows"}));
}

// WebDriver's key codes, as UTF-8.
constexpr const char* kNull = "\xEE\x80\x80";
constexpr const char* kTab = "\xEE\x80\x84";
constexpr const char* kEnter = "\xEE\x80\x87";
constexpr const char* kShift = "\xEE\x80\x88";
constexpr const char* kControl = "\xEE\x80\x89";
constexpr const char* kEscape = "\xEE\x80\x8C";
constexpr const char* kLeft = "\xEE\x80\x92";
constexpr const char* kRight = "\xEE\x80\x94";
constexpr const char* kDown = "\xEE\x80\x95";
constexpr const char* kDelete = "\xEE\x80\x97";
constexpr const char* kF10 = "\xEE\x80\xBA";

constexpr const char* kFocusIs = R"js(
  const a = document.activeElement;
  return !!a && (a.matches(arguments[0]) || !!a.closest(arguments[0]));
)js";

constexpr const char* kBarLine = R"js(
  const bar = document.querySelector('[data-testid=selection-bar]');
  const box = bar.getBoundingClientRect();
  const cut = [...bar.querySelectorAll('button, select')].filter((c) => {
    const r = c.getBoundingClientRect();
    return r.left < box.left || r.right > box.right || r.top < box.top || r.bottom > box.bottom;
  });
  return bar.scrollWidth <= bar.clientWidth && cut.length === 0 && box.height < 56 ? 'fits' : `${bar.scrollWidth} > ${bar.clientWidth}, ${box.height} px high, cut: ${cut.map((c) => c.textContent).join(', ')}`;
)js";

std::string chord(const char* modifier, const std::string& keys) { return std::string(modifier) + keys + kNull; }

// A first start driven from the keyboard alone: the starter library reads right, then a link is
// added, edited, found, moved with another, trashed, brought back and trashed and restored again.
TEST_F(LibraryViews, KeyboardOnlyFirstSteps) {
  // The starter library: no duplicates among its links, and no collection named like the reading list.
  EXPECT_EQ(program_.invoke("get_counts").at("duplicates"), 0);
  for (const json& c : program_.invoke("get_collections"))
    EXPECT_NE(c.at("name"), "Reading");

  // Add: Ctrl+N opens the dialog on the link field; Shift+Tab goes round to its last button, Save.
  page().press(chord(kControl, "n"));
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({"[data-testid=add-link]"})));
  page().press("example.invalid/by-keyboard");
  page().press(chord(kShift, kTab));
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({"[data-testid=add-save]"})));
  page().press(kEnter);
  ASSERT_TRUE(page().wait_until(kGone, json::array({"[data-testid=add-dialog]"})));
  const json added = program_.invoke("get_bookmarks", {{"query", {{"search", "by-keyboard"}}}}).at("items");
  ASSERT_EQ(added.size(), 1u) << added.dump();
  const std::int64_t id = added[0].at("id");

  // Edit: the arrow key selects the newest card, E opens the editor on the notes, Ctrl+Enter saves.
  page().press(kDown);
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({card(id)})));
  page().press("e");
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({"[data-testid=editor-notes]"})));
  page().press("typed without a mouse");
  page().press(chord(kControl, kEnter));
  ASSERT_TRUE(page().wait_until(kGone, json::array({"[data-testid=editor]"})));
  EXPECT_EQ(stored(id).at(0).at("notes"), "typed without a mouse");
  EXPECT_TRUE(page().wait_until(kFocusIs, json::array({card(id)})));

  // Search: Ctrl+K, the text, and Escape brings the whole list back.
  page().press(chord(kControl, "k"));
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({"[data-search-field]"})));
  page().press("by-keyboard");
  EXPECT_TRUE(page().wait_until(kTitlesAre, json::array({json::array({added[0].at("title")})})))
      << page().execute(kCardTitles).dump();
  page().press(kEscape);
  EXPECT_TRUE(page().wait_until("return document.querySelectorAll('[data-card]').length > 1;"));

  // Bulk move: the card and the one beside it, then Tab to the selection bar's move and a letter.
  page().press(kEscape);
  page().press(kDown);
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({card(id)})));
  page().press(chord(kShift, kRight));
  ASSERT_TRUE(page().wait_until(kTextIs, json::array({"[data-testid=selected-count]", "Selected: 2"})));
  // At the window's first size the selection bar keeps to one line, every control whole.
  EXPECT_EQ(page().execute(kBarLine), "fits") << page().execute(kBarLine);
  for (int i = 0; i < 150 && page().execute(kFocusIs, json::array({"[data-testid=selection-move]"})) != true; ++i)
    page().press(kTab);
  ASSERT_TRUE(page().execute(kFocusIs, json::array({"[data-testid=selection-move]"})) == true);
  page().press("D");
  EXPECT_TRUE(page().wait_until(kTextHas, json::array({"[data-testid=notice]", "Moved"})));
  EXPECT_FALSE(stored(id).at(0).at("collection_id").is_null());

  // Trash with Delete, undo with Ctrl+Z: back from the bar to the list, and left to the card alone.
  // The search field takes the focus on the next frame; an Escape sent before would miss it.
  page().press(chord(kControl, "k"));
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({"[data-search-field]"})));
  page().press(kEscape);
  page().press(kLeft);
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({card(id)})));
  ASSERT_TRUE(page().wait_until(kTextIs, json::array({"[data-testid=selected-count]", "Selected: 1"})));
  page().press(kDelete);
  EXPECT_TRUE(page().wait_until(kGone, json::array({card(id)})));
  const json trashed = program_.invoke("get_bookmarks", {{"query", {{"id", id}, {"only_trash", true}}}}).at("items");
  ASSERT_EQ(trashed.size(), 1u) << trashed.dump();
  EXPECT_FALSE(trashed[0].at("deleted_at").is_null());
  page().press(chord(kControl, "z"));
  EXPECT_TRUE(page().wait_until("return document.querySelector(arguments[0]) !== null;", json::array({card(id)})));
  ASSERT_EQ(stored(id).size(), 1u);
  EXPECT_TRUE(stored(id).at(0).at("deleted_at").is_null());

  // Restore: trash it once more, Tab to the Trash row, and restore the card from its menu key;
  // undoing the restore names the bookmark.
  const std::string title = stored(id).at(0).at("title");
  page().press(kRight);
  page().press(kLeft);
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({card(id)})));
  page().press(kDelete);
  ASSERT_TRUE(page().wait_until(kGone, json::array({card(id)})));
  for (int i = 0; i < 150 && page().execute(kFocusIs, json::array({"[data-testid=row-trash]"})) != true; ++i)
    page().press(kTab);
  ASSERT_TRUE(page().execute(kFocusIs, json::array({"[data-testid=row-trash]"})) == true);
  page().press(kEnter);
  ASSERT_TRUE(page().wait_until(kTextIs, json::array({"[data-testid=section-title]", "Trash"})));
  page().press(kDown);
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({card(id)})));
  page().press(chord(kShift, kF10));
  ASSERT_TRUE(page().wait_until(kFocusIs, json::array({"[data-testid=card-menu]"})));
  page().press(kEnter);
  EXPECT_TRUE(page().wait_until(kGone, json::array({card(id)})));
  EXPECT_TRUE(page().wait_until(kTextHas, json::array({"[data-testid=notice]", "Restored"})));
  EXPECT_TRUE(stored(id).at(0).at("deleted_at").is_null());
  page().press(chord(kControl, "z"));
  EXPECT_TRUE(
      page().wait_until(kTextHas, json::array({"[data-testid=notice]", "Back in Trash: \u201c" + title + "\u201d"})))
      << page().execute("return document.querySelector('[data-testid=notice]')?.innerText;");
  EXPECT_TRUE(page().wait_until("return document.querySelector(arguments[0]) !== null;", json::array({card(id)})));
}

} // namespace
} // namespace tessalytack::testing
