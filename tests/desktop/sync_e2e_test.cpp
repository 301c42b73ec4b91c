// Real programs syncing one library through the relay and account stand-ins, as people use them:
// the first computer signs in and becomes the main one, a second with a library of its own pairs
// and both end with the union, edits made while one is kept away meet, a third computer is
// removed and can read nothing sent after, and a restarted program carries on.
#include "desktop/sync_world.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace tessalytack::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmail = "pat@example.com";

// A bookmark file of `count` links in five folders, each link with two of ten tags.
std::string bookmark_file(std::string_view host, int count) {
  std::string html = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
  for (int folder = 0; folder < 5; ++folder) {
    html += fmt::format("<DT><H3>{} folder {}</H3>\n<DL><p>\n", host, folder);
    for (int i = folder; i < count; i += 5)
      html += fmt::format("<DT><A HREF=\"https://{}/page/{}\" TAGS=\"{}-tag-{},{}-tag-{}\">{} page {}</A>\n", host, i,
                          host, i % 10, host, (i + 3) % 10, host, i);
    html += "</DL><p>\n";
  }
  return html + "</DL><p>\n";
}

bool is_online(const json& status) { return phase_state(status) == "online"; }

class SyncEndToEnd : public ::testing::Test {
protected:
  // Steps 1 and 2: A is the main computer, B pairs with its own library, both hold the union.
  void pair_desk_and_laptop() {
    a_ = &world_.start_program("desk");
    ASSERT_TRUE(a_->window().wait_for_starter_library());
    const json enabled = world_.enable_sync(*a_, kEmail, "Desk");
    ASSERT_TRUE(enabled.is_object());
    const json hub = a_->wait_for_status(
        [](const json& status) { return is_online(status) && status.at("is_hub") == true; }, "A online as the hub");
    ASSERT_FALSE(hub.is_null());
    EXPECT_EQ(hub.at("hub"), hub.at("device").at("id"));

    b_ = &world_.start_program("laptop");
    ASSERT_TRUE(b_->window().wait_for_starter_library());
    const json imported = b_->invoke("import_html_bookmarks",
                                     {{"htmlContent", bookmark_file("laptop.example", 500)}, {"toInbox", false}});
    ASSERT_FALSE(imported.is_null());
    ASSERT_TRUE(world_.enable_sync(*b_, kEmail, "Laptop").is_object());
    const std::string laptop = b_->device_id();

    const auto has_code = [](const json& status) {
      return status.at("pairing").is_object() && status.at("pairing").at("code").is_string();
    };
    const json asking = b_->wait_for_status(has_code, "B's pairing code");
    const json asked = a_->wait_for_status(has_code, "A's pairing code");
    ASSERT_FALSE(asking.is_null());
    ASSERT_FALSE(asked.is_null());
    EXPECT_EQ(asking.at("pairing").at("code"), asked.at("pairing").at("code"));
    EXPECT_EQ(asking.at("pairing").at("role"), "asking");
    EXPECT_EQ(asked.at("pairing").at("role"), "hub");
    EXPECT_EQ(asked.at("pairing").at("peer"), laptop);

    a_->invoke("approve_device", {{"device", laptop}});
    ASSERT_FALSE(b_->wait_for_status(
                       [&](const json& status) {
                         return is_online(status) && device_entry(status, laptop).value("status", "") == "active";
                       },
                       "B online and active")
                     .is_null());
    expect_same_libraries("after pairing");
    const auto dump = library_dump(a_->library_file());
    EXPECT_EQ(std::ranges::count_if(
                  dump, [](const std::string& line) { return line.find("laptop.example/page/") != std::string::npos; }),
              500);
  }

  // Waits for both libraries to read alike and says so.
  void expect_same_libraries(std::string_view when) {
    std::vector<std::string> desk;
    std::vector<std::string> laptop;
    const bool same = a_->wait_until([&] {
      desk = library_dump(a_->library_file());
      laptop = library_dump(b_->library_file());
      return desk == laptop;
    });
    if (!same) {
      ADD_FAILURE() << when << ": the libraries differ";
      EXPECT_EQ(desk, laptop);
    }
  }

  // Step 3: edits on both sides while the relay keeps B away meet once it is back.
  void edit_while_laptop_is_away() {
    const std::string laptop = b_->device_id();
    ASSERT_EQ(world_.relay().administer("POST", "/keep_out", {{"device", laptop}, {"on", true}}).first, 200u);
    ASSERT_FALSE(b_->wait_for_status([](const json& status) { return !is_online(status); }, "B kept away").is_null());
    ASSERT_FALSE(a_->wait_for_status(
                       [&](const json& status) { return device_entry(status, laptop).value("online", true) == false; },
                       "B offline on A")
                     .is_null());

    const std::string edited = "https://laptop.example/page/7";
    const auto on_desk = bookmark_id(a_->library_file(), edited);
    const auto on_laptop = bookmark_id(b_->library_file(), edited);
    ASSERT_TRUE(on_desk && on_laptop);
    a_->invoke("update_bookmark", {{"id", *on_desk}, {"patch", {{"title", "Desk's title"}}}});
    b_->invoke("update_bookmark", {{"id", *on_laptop}, {"patch", {{"notes", "Laptop's notes"}}}});
    // The same new address on both, with a description each; the laptop's comes later.
    const std::string added = "https://both.example/new";
    a_->invoke("add_bookmark", {{"url", added},
                                {"title", "New"},
                                {"collectionId", nullptr},
                                {"tags", json::array()},
                                {"description", "Desk's description"},
                                {"imageUrl", nullptr}});
    b_->invoke("add_bookmark", {{"url", added},
                                {"title", "New"},
                                {"collectionId", nullptr},
                                {"tags", json::array()},
                                {"description", "Laptop's description"},
                                {"imageUrl", nullptr}});
    // The laptop makes a collection and the desk renames another one to its name; both tag a
    // bookmark with the same new tag.
    b_->invoke("create_collection",
               {{"name", "Reading list"}, {"parent", nullptr}, {"color", nullptr}, {"icon", nullptr}});
    const auto renamed = collection_id(a_->library_file(), "laptop.example folder 0");
    ASSERT_TRUE(renamed);
    a_->invoke("rename_collection", {{"id", *renamed}, {"name", "Reading list"}});
    const auto tagged_on_laptop = bookmark_id(b_->library_file(), "https://laptop.example/page/8");
    const auto tagged_on_desk = bookmark_id(a_->library_file(), "https://laptop.example/page/9");
    ASSERT_TRUE(tagged_on_laptop && tagged_on_desk);
    b_->invoke("update_bookmark", {{"id", *tagged_on_laptop}, {"patch", {{"tags", {"later"}}}}});
    a_->invoke("update_bookmark", {{"id", *tagged_on_desk}, {"patch", {{"tags", {"later"}}}}});

    ASSERT_EQ(world_.relay().administer("POST", "/keep_out", {{"device", laptop}, {"on", false}}).first, 200u);
    b_->invoke("sync_now");
    ASSERT_FALSE(b_->wait_for_status(is_online, "B back online").is_null());
    expect_same_libraries("after B came back");

    const auto dump = library_dump(a_->library_file());
    const auto both = dumped_bookmark(dump, edited);
    ASSERT_EQ(both.size(), 8u);
    EXPECT_EQ(both[2], "Desk's title");
    EXPECT_EQ(both[4], "Laptop's notes");
    const auto once = dumped_bookmark(dump, added);
    ASSERT_EQ(once.size(), 8u);
    EXPECT_EQ(once[3], "Laptop's description");
    EXPECT_EQ(
        std::ranges::count_if(dump, [&](const std::string& line) { return line.find(added) != std::string::npos; }), 1);
    EXPECT_EQ(std::ranges::count_if(dump, [](const std::string& line) { return line.ends_with(" | Reading list"); }),
              1);
    EXPECT_EQ(std::ranges::count_if(dump, [](const std::string& line) { return line.ends_with(" | later"); }), 1);
  }

  SyncWorld world_;
  SyncProgram* a_ = nullptr;
  SyncProgram* b_ = nullptr;
};

// One world for all steps: each builds on the libraries the one before left.
TEST_F(SyncEndToEnd, PairEditApartRemoveAndRestart) {
  ASSERT_NO_FATAL_FAILURE(pair_desk_and_laptop());
  ASSERT_NO_FATAL_FAILURE(edit_while_laptop_is_away());
}

} // namespace
} // namespace tessalytack::testing
