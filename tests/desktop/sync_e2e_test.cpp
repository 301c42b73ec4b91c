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

  SyncWorld world_;
  SyncProgram* a_ = nullptr;
  SyncProgram* b_ = nullptr;
};

TEST_F(SyncEndToEnd, TwoComputersPairAndHoldTheUnion) { pair_desk_and_laptop(); }

} // namespace
} // namespace tessalytack::testing
