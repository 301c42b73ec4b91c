// The reader fetch and the offline-copy commands as the page calls them, on a real library file
// with its offline folder beside it.
#include "commands/headless.hpp"
#include "commands/shell_port.hpp"
#include "db/rows.hpp"
#include "support/command_library.hpp"
#include "support/http_server.hpp"
#include "support/must.hpp"
#include "support/no_window.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

namespace fs = std::filesystem;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;

class OfflineCommands : public ::testing::Test, protected tessalytack::testing::CommandLibrary {
protected:
  // Registered under the interface type, which is what the commands ask for, while the fixture
  // keeps the recording type so that tests can read what was opened and switch on refusal.
  OfflineCommands() { states_.manage(std::shared_ptr<ShellPort>(shell_)); }

  CallAnswer call(const char* name, const Json& args = Json::object()) { return call_command(dispatcher_, name, args); }
  std::int64_t add(const std::string& url, bool trashed = false) {
    auto connection = MUST(state_->conn());
    return tessalytack::testing::insert_link_row(*connection, url, trashed);
  }
  // Leaves out site, published, description and language, which read back as null. The word count
  // is not optional: a save without it is refused.
  static Json article(std::string html = "<p>Hello</p>") {
    return Json{{"url", "https://example.com/post"},
                {"title", "Post"},
                {"author", "Ann"},
                {"html", std::move(html)},
                {"words", 1}};
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& [name, payload] : sink_.events())
      names.push_back(name);
    return names;
  }
  fs::path root() const { return dir_ / "offline"; }

  std::shared_ptr<testing::RecordingShell> shell_ = std::make_shared<testing::RecordingShell>();
};

// No reader settings are registered here, so the fetch keeps its own address rule. A forbidden
// address and an unusable one are both resolved answers that differ in kind, whereas an argument
// of the wrong type fails the call itself.
TEST_F(OfflineCommands, TheReaderFetchAnswersItsKindAndNeverReachesLoopback) {
  HttpServer server;
  server.route("GET", "/", HttpResponse{.body = "<p>local</p>"});
  EXPECT_EQ(call("fetch_reader_page", {{"url", server.url("/")}}).value, Json::parse(R"({"kind":"refused"})"));
  EXPECT_EQ(call("fetch_reader_page", {{"url", "no address"}}).value, Json::parse(R"({"kind":"failed"})"));
  // The refusal comes before any request is made: the server saw nothing.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(call("fetch_reader_page", {{"url", 3}}).resolved);
}

TEST_F(OfflineCommands, SaveReadBackAndRemoveACopy) {
  const std::int64_t id = add("https://example.com/post");
  EXPECT_EQ(call("offline_stats").value, Json::parse(R"({"count":0,"bytes":0})"));
  EXPECT_EQ(call("get_offline_copy", {{"bookmarkId", id}}).value, Json(nullptr));

  const CallAnswer saved = call("save_offline_copy", {{"bookmarkId", id}, {"article", article()}});
  ASSERT_TRUE(saved.resolved) << saved.value.dump();
  EXPECT_EQ(saved.value["bookmark_id"], id);
  EXPECT_EQ(saved.value["images"], 0);
  const std::string html = tessalytack::testing::read_file(root() / std::to_string(id) / "article.html");
  const std::string record = tessalytack::testing::read_file(root() / std::to_string(id) / "article.json");
  // The reported size covers both files of the copy, the page and its JSON record, as they lie on
  // disk.
  EXPECT_EQ(saved.value["bytes"], html.size() + record.size());
  ASSERT_EQ(sink_.events().size(), 1u);
  EXPECT_EQ(sink_.events()[0].first, "bookmark-changed");
  // The event carries the bookmark as it stands after the save, with the same time that the
  // command answered.
  EXPECT_EQ(sink_.events()[0].second["bookmark"]["offline_at"], saved.value["saved_at"]);

  const Json shown = call("get_offline_copy", {{"bookmarkId", id}}).value;
  EXPECT_EQ(shown["copy"], saved.value);
  // Compared as text, so the order of the fields is held fixed along with their values, and absent
  // fields must appear as null.
  EXPECT_EQ(shown["article"].dump(),
            R"({"url":"https://example.com/post","title":"Post","author":"Ann","site":null,"published":null,)"
            R"("description":null,"language":null,"html":"<p>Hello</p>","words":1})");
  EXPECT_EQ(call("offline_stats").value["count"], 1);

  EXPECT_EQ(call("remove_offline_copy", {{"bookmarkId", id}}).value, Json(nullptr));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"bookmark-changed", "bookmark-changed"}));
  // Removal is told through the same event as saving; a null time is what marks the copy as gone.
  EXPECT_EQ(sink_.events()[1].second["bookmark"]["offline_at"], Json(nullptr));
  EXPECT_FALSE(fs::exists(root() / std::to_string(id)));
  // No bookmark of that id: no event.
  EXPECT_EQ(call("remove_offline_copy", {{"bookmarkId", id + 9}}).value, Json(nullptr));
  EXPECT_EQ(sink_.events().size(), 2u);
}

// Three refusals: an unknown bookmark, an article that is too large, and one lacking a required
// field. The checks at the end make sure that no folder was left for the bookmark and that no
// event was sent.
TEST_F(OfflineCommands, RefusesWhatCannotBeKept) {
  const std::int64_t id = add("https://example.com/post");
  const CallAnswer gone = call("save_offline_copy", {{"bookmarkId", id + 1}, {"article", article()}});
  EXPECT_FALSE(gone.resolved);
  EXPECT_EQ(gone.value["detail"], "bookmark_gone");
  // The body is 8 * 1024 * 1024 + 1 = 8388609 bytes, one more than 8 MiB.
  const CallAnswer large =
      call("save_offline_copy", {{"bookmarkId", id}, {"article", article(std::string(8 * 1024 * 1024 + 1, 'x'))}});
  EXPECT_FALSE(large.resolved);
  EXPECT_EQ(large.value["code"], "invalid_request");
  EXPECT_EQ(large.value["message"], "The article is too large to keep");
  Json no_words = article();
  no_words.erase("words");
  EXPECT_FALSE(call("save_offline_copy", {{"bookmarkId", id}, {"article", no_words}}).resolved);
  EXPECT_FALSE(fs::exists(root() / std::to_string(id)));
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(OfflineCommands, RemovingAllAndRevealingTheFolder) {
  EXPECT_EQ(call("remove_all_offline_copies").value, Json(0));
  // One event stands for the whole removal instead of one for each bookmark, and it is sent even
  // when there was nothing to remove.
  EXPECT_EQ(event_names(), std::vector<std::string>{"library-invalidated"});
  const std::int64_t a = add("https://example.com/a");
  // A trashed bookmark can hold a copy too, and removing all of them counts it: 2, not 1.
  const std::int64_t b = add("https://example.com/b", true);
  ASSERT_TRUE(call("save_offline_copy", {{"bookmarkId", a}, {"article", article()}}).resolved);
  ASSERT_TRUE(call("save_offline_copy", {{"bookmarkId", b}, {"article", article()}}).resolved);
  EXPECT_EQ(call("remove_all_offline_copies").value, Json(2));
  // The copies go but the offline folder itself stays; is_empty would throw if it were missing.
  EXPECT_TRUE(fs::is_empty(root()));

  // This remove takes only an empty directory, which the step before ensured. With the folder
  // gone, revealing it has to create it before the shell is asked to open it.
  fs::remove(root());
  EXPECT_EQ(call("reveal_offline_folder").value, Json(nullptr));
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(shell_->opened, std::vector<std::string>{root().string()});
  // From here the shell declines to open anything, and its own message has to reach the caller as
  // the error of the command.
  shell_->refuse = true;
  const CallAnswer refused = call("reveal_offline_folder");
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value["message"], "no file manager");
}

} // namespace
} // namespace tessalytack::commands
