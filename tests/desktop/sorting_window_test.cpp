// The views that work through the library one decision at a time, in the real program driven
// through WebDriver: sorting three inbox bookmarks (keep, trash, file), merging a group of
// duplicates into the bookmark chosen to stay, and a link-check run followed on its page. Each
// step is checked in the library itself. Addresses are under .invalid or on this computer, so
// that nothing waits on the network.
#include "desktop/program_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::testing {
namespace {

constexpr const char* kCurrentIs = R"js(
  return document.querySelector("[data-testid=sorting-card]")?.dataset.id === String(arguments[0]);
)js";

constexpr const char* kGone = "return document.querySelector(arguments[0]) === null;";

class SortingWindow : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(program_.wait_for_starter_library()) << "the starter library was not made";
    page().find("[data-testid=card-list]");
  }

  WebDriverSession& page() { return program_.page(); }

  std::int64_t add(const std::string& url, const std::string& title, const json& tags = json::array()) {
    return program_.invoke("add_bookmark", {{"url", url}, {"title", title}, {"collectionId", nullptr}, {"tags", tags}})
        .at("bookmark")
        .at("id")
        .get<std::int64_t>();
  }

  json stored(std::int64_t id) {
    const json found = program_.invoke("get_bookmarks", {{"query", {{"id", id}, {"only_trash", false}}}}).at("items");
    if (!found.empty())
      return found.at(0);
    const json trashed = program_.invoke("get_bookmarks", {{"query", {{"id", id}, {"only_trash", true}}}}).at("items");
    return trashed.empty() ? json() : trashed.at(0);
  }

  ProgramWindow program_;
};

TEST_F(SortingWindow, SortsThreeInboxBookmarksByKeepTrashAndFile) {
  const std::int64_t first = add("https://first.example.invalid/", "First to sort");
  const std::int64_t second = add("https://second.example.invalid/", "Second to sort");
  const std::int64_t third = add("https://third.example.invalid/", "Third to sort");

  page().click(page().find("[data-testid=row-inbox]"));
  page().click(page().find("[data-testid=inbox-sort]"));
  // The newest first: the three just added lead the queue.
  ASSERT_TRUE(page().wait_until(kCurrentIs, json::array({third})));
  page().click(page().find("[data-testid=sorting-keep]"));
  ASSERT_TRUE(page().wait_until(kCurrentIs, json::array({second})));
  page().click(page().find("[data-testid=sorting-trash]"));
  ASSERT_TRUE(page().wait_until(kCurrentIs, json::array({first})));
  const std::string shortcut = page().find("[data-testid=sorting-shortcuts] button");
  const json target = page().execute(
      "return Number(document.querySelector('[data-testid=sorting-shortcuts] button').dataset.collection);");
  page().click(shortcut);
  ASSERT_TRUE(page().wait_until(
      "return document.querySelector('[data-testid=sorting-card]')?.dataset.id !== String(arguments[0]);",
      json::array({first})));

  const json kept = stored(third);
  EXPECT_FALSE(kept.at("triaged_at").is_null()) << kept.dump();
  EXPECT_TRUE(kept.at("deleted_at").is_null());
  EXPECT_FALSE(stored(second).at("deleted_at").is_null()) << "the trashed one is in the trash";
  const json filed = stored(first);
  EXPECT_EQ(filed.at("collection_id"), target) << filed.dump();
  EXPECT_FALSE(filed.at("triaged_at").is_null());

  // Undoing the last step brings its bookmark back to the card.
  page().click(page().find("[data-testid=sorting-undo]"));
  EXPECT_TRUE(page().wait_until(kCurrentIs, json::array({first})));
  EXPECT_TRUE(page().wait_until(kTextHas, json::array({"[data-testid=notice]", "Back in the queue: “First to sort”"})));
  EXPECT_TRUE(stored(first).at("triaged_at").is_null());
}

TEST_F(SortingWindow, MergesOneDuplicateGroupIntoTheChosenBookmark) {
  const std::int64_t plain = add("https://dup.example.invalid/guide", "Guide", json::array({"alpha"}));
  const std::int64_t www = add("https://www.dup.example.invalid/guide/", "Guide again", json::array({"beta"}));
  const json groups = program_.invoke("get_duplicates");
  ASSERT_EQ(groups.size(), 1u) << groups.dump();
  const std::string key = groups.at(0).at("key");

  page().click(page().find("[data-testid=row-duplicates]"));
  const std::string group = "[data-testid=duplicate-group][data-key=\"" + key + "\"]";
  page().find(group);
  page().click(page().find(group + " label[data-id=\"" + std::to_string(www) + "\"] input"));
  EXPECT_TRUE(
      page().wait_until(kTextHas, json::array({group + " [data-testid=duplicates-after]", "tags #beta #alpha"})));
  page().click(page().find(group + " [data-testid=duplicates-merge]"));
  EXPECT_TRUE(
      page().wait_until(kTextHas, json::array({"[data-testid=notice]", "Merged into “Guide again”: 2 bookmarks"})));
  EXPECT_TRUE(page().wait_until(kGone, json::array({group})));

  EXPECT_TRUE(program_.invoke("get_duplicates").empty());
  const json kept = stored(www);
  // The library lists a bookmark's tags in its own tag order, whatever order the merge wrote them in.
  std::vector<std::string> tags = kept.at("tags").get<std::vector<std::string>>();
  std::ranges::sort(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"alpha", "beta"})) << kept.dump();
  EXPECT_TRUE(kept.at("deleted_at").is_null());
  EXPECT_FALSE(stored(plain).at("deleted_at").is_null()) << "the other one is in the trash";
}

TEST_F(SortingWindow, LinkCheckRunOverAddressesOnThisComputerShowsOnThePage) {
  const std::int64_t one = add("http://127.0.0.1:9/gone", "Loopback one");
  const std::int64_t two = add("http://localhost:9/moved", "Loopback two");
  page().click(page().find("[data-testid=more-button]"));
  page().click(page().find_by_role("menuitem", "Check links"));
  page().find("[data-testid=links-run]");
  // Only these two are checked: the starter links lead outside this computer.
  program_.invoke("start_link_check", {{"ids", json::array({one, two})}, {"resume", false}});
  EXPECT_TRUE(page().wait_until(
      kTextHas, json::array({"[data-testid=links-summary]", "on this computer or network, not opened: 2"}),
      std::chrono::seconds(30)))
      << page().execute("return document.querySelector('[data-testid=links-page]')?.innerText ?? '';").dump();
  const json report = program_.invoke("get_link_check");
  EXPECT_EQ(report.at("local"), 2) << report.dump();
  EXPECT_EQ(report.at("state"), "idle");
}

} // namespace
} // namespace tessalytack::testing
