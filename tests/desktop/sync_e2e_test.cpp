// Real programs syncing one library through the relay and account stand-ins, as people use them:
// the first computer signs in and becomes the main one, a second with a library of its own pairs
// and both end with the union, edits made while one is kept away meet, a third computer is
// removed and can read nothing sent after, and a restarted program carries on.
#include "desktop/sync_world.hpp"
#include "sync/crypto/sealing.hpp"
#include "sync/protocol/base64.hpp"
#include "sync/protocol/uuid.hpp"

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

// The library key of a "sync-key.json".
std::optional<sync::crypto::Key32> key_of(const std::filesystem::path& file) {
  const json stored = json::parse(read_file(file), nullptr, false);
  if (!stored.is_object() || !stored.contains("key"))
    return std::nullopt;
  auto key = sync::decode_base64_array<32>(stored.at("key").get<std::string>());
  return key ? std::optional(*key) : std::nullopt;
}

// Whether a frame as the relay delivered it ([1][sender][relay ms][body]) opens with the key,
// sealed for its receiver or for everyone.
bool opens_with(const sync::crypto::Key32& key, const stand_ins::RoutedFrame& frame) {
  constexpr std::size_t kFrameHead = 1 + 16 + 8;
  const auto from = sync::Uuid::parse(frame.from);
  const auto to = sync::Uuid::parse(frame.to);
  if (!from || !to || frame.bytes.size() < kFrameHead)
    return false;
  const sync::crypto::ByteView body(reinterpret_cast<const std::uint8_t*>(frame.bytes.data()) + kFrameHead,
                                    frame.bytes.size() - kFrameHead);
  for (const auto& target : {sync::crypto::FrameTarget::device(to->bytes), sync::crypto::FrameTarget::everyone()})
    if (sync::crypto::open_body_to(key, from->bytes, target, body))
      return true;
  return false;
}

class SyncEndToEnd : public ::testing::Test {
protected:
  // Steps 1 and 2: A is the main computer, B pairs with its own library, both hold the union.
  void pair_desk_and_laptop() {
    a_ = &world_.start_program("desk");
    ASSERT_TRUE(a_->window().wait_for_starter_library());
    ASSERT_FALSE(
        a_->invoke("import_html_bookmarks", {{"htmlContent", bookmark_file("desk.example", 50)}, {"toInbox", false}})
            .is_null());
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
    // The relay's account view: B sees A as the main computer, online, last seen no earlier than
    // its sign-in; A sees no other.
    const json view = b_->invoke("get_sync_account");
    EXPECT_EQ(view.value("main_name", ""), "Desk");
    EXPECT_EQ(view.value("main_online", false), true);
    ASSERT_TRUE(view.contains("main_last_seen") && view.at("main_last_seen").is_number_unsigned()) << view.dump();
    EXPECT_GE(view.at("main_last_seen").get<std::uint64_t>(), hub.at("device").at("last_seen").get<std::uint64_t>());
    EXPECT_EQ(a_->invoke("get_sync_account"),
              (json{{"main_name", nullptr}, {"main_online", nullptr}, {"main_last_seen", nullptr}}));
    const auto dump = library_dump(b_->library_file());
    const auto count = [&](std::string_view what) {
      return std::ranges::count_if(dump, [&](const std::string& line) { return line.find(what) != std::string::npos; });
    };
    EXPECT_EQ(count("https://laptop.example/page/"), 500);
    EXPECT_EQ(count("https://desk.example/page/"), 50);
    EXPECT_EQ(count(" | desk.example folder "), 5);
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

  // Pairs a new computer with A and waits until it holds A's library.
  SyncProgram& pair_another(const std::string& label, const std::string& name) {
    SyncProgram& added = world_.start_program(label);
    EXPECT_TRUE(added.window().wait_for_starter_library());
    EXPECT_TRUE(world_.enable_sync(added, kEmail, name).is_object());
    const std::string id = added.device_id();
    a_->wait_for_status(
        [&](const json& status) {
          return status.at("pairing").is_object() && status.at("pairing").at("peer") == id &&
                 status.at("pairing").at("code").is_string();
        },
        "A's pairing code for " + label);
    a_->invoke("approve_device", {{"device", id}});
    added.wait_for_status(
        [&](const json& status) {
          return is_online(status) && device_entry(status, id).value("status", "") == "active";
        },
        label + " online and active");
    EXPECT_TRUE(added.wait_until([&] {
      return library_dump(added.library_file()) == library_dump(a_->library_file());
    })) << label
        << " did not get A's library";
    return added;
  }

  // A title edit on A, waited for on B; the program that must not see it is checked after.
  std::string edit_on_desk_reaches_laptop(const std::string& url, const std::string& title) {
    const auto id = bookmark_id(a_->library_file(), url);
    EXPECT_TRUE(id);
    if (!id)
      return "";
    a_->invoke("update_bookmark", {{"id", *id}, {"patch", {{"title", title}}}});
    const bool arrived = b_->wait_until([&] {
      const auto fields = dumped_bookmark(library_dump(b_->library_file()), url);
      return fields.size() > 2 && fields[2] == title;
    });
    EXPECT_TRUE(arrived) << "the title " << title << " did not reach B";
    return title;
  }

  // Step 4: a third computer pairs and A removes it: it can read nothing sent after.
  void remove_a_third_computer() {
    const std::size_t tapped_before_c = world_.relay().tapped().size();
    SyncProgram& c = pair_another("attic", "Attic");
    const std::string attic = c.device_id();
    const json before = a_->status();
    ASSERT_TRUE(before.at("epoch").is_number_unsigned());
    const std::uint32_t epoch = before.at("epoch").get<std::uint32_t>();
    const auto keys = key_of(c.sync_folder() / "sync-key.json");
    ASSERT_TRUE(keys.has_value());
    // Nothing is on its way when C is removed: B holds what C brought as well.
    expect_same_libraries("before the removal");

    a_->invoke("remove_device", {{"device", attic}});
    ASSERT_FALSE(
        c.wait_for_status([](const json& status) { return phase_reason(status) == "revoked"; }, "C paused as revoked")
            .is_null());
    for (SyncProgram* kept : {a_, b_}) {
      const json rekeyed = kept->wait_for_status(
          [&](const json& status) {
            return status.at("epoch") == epoch + 1 && is_online(status) && device_entry(status, attic).is_null();
          },
          "the next epoch without C");
      EXPECT_FALSE(rekeyed.is_null());
    }
    const std::string url = "https://laptop.example/page/10";
    const std::string title = edit_on_desk_reaches_laptop(url, "After the removal");
    const auto on_attic = dumped_bookmark(library_dump(c.library_file()), url);
    ASSERT_GT(on_attic.size(), 2u);
    EXPECT_NE(on_attic[2], title);

    const auto tapped = world_.relay().tapped();
    const auto removed_at = world_.relay().tapped_before_revoke(attic);
    ASSERT_TRUE(removed_at.has_value());
    ASSERT_GT(tapped.size(), *removed_at);
    // The check can see a frame C could read: those that brought C the library open.
    std::size_t readable_before = 0;
    for (std::size_t i = tapped_before_c; i < *removed_at; ++i)
      readable_before += opens_with(*keys, tapped[i]);
    EXPECT_GT(readable_before, 0u) << "no frame C was sent opened with its key";
    for (std::size_t i = *removed_at; i < tapped.size(); ++i)
      EXPECT_FALSE(opens_with(*keys, tapped[i]))
          << "frame " << i << " (the removal came after " << *removed_at << ") from " << tapped[i].from << " to "
          << tapped[i].to << " opens with C's key";
  }

  // Step 5: B quits and starts again; it reconnects and A's edits still arrive.
  void restart_the_laptop() {
    b_->restart();
    ASSERT_FALSE(b_->wait_for_status(is_online, "B online again after its restart").is_null());
    edit_on_desk_reaches_laptop("https://laptop.example/page/11", "After the restart");
  }

  SyncWorld world_;
  SyncProgram* a_ = nullptr;
  SyncProgram* b_ = nullptr;
};

// One world for all steps: each builds on the libraries the one before left.
TEST_F(SyncEndToEnd, PairEditApartRemoveAndRestart) {
  ASSERT_NO_FATAL_FAILURE(pair_desk_and_laptop());
  ASSERT_NO_FATAL_FAILURE(edit_while_laptop_is_away());
  ASSERT_NO_FATAL_FAILURE(remove_a_third_computer());
  ASSERT_NO_FATAL_FAILURE(restart_the_laptop());
}

} // namespace
} // namespace tessalytack::testing
