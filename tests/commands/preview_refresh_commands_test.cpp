// The preview refresh commands as the page calls them, with the program's own page fetch aimed at
// a loopback server: the counts, a run over chosen bookmarks to its end with its events and the
// changed bookmarks, the refusals, a second start during a run, and the stop.
#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "support/command_library.hpp"
#include "support/http_server.hpp"
#include "support/must.hpp"
#include "web/preview_refresh_run.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

using namespace std::chrono_literals;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;

// Lets the page fetch reach the test server, which a rule for public addresses would refuse. Only
// IPv4 127.x.x.x passes.
bool loopback(const net::IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

HttpResponse html(std::string body) {
  return HttpResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = std::move(body)};
}

class PreviewRefreshCommands : public ::testing::Test, protected tessalytack::testing::CommandLibrary {
protected:
  // The server offers one page with a title, a site name and an image, one slow page, and a 404
  // for other paths such as /gone, which supplies the failing case.
  PreviewRefreshCommands() {
    states_.manage(refresher_);
    server_.route("GET", "/site",
                  html("<head><title>Site</title><meta property='og:site_name' content='The Site'>"
                       "<meta property='og:image' content='/p.png'></head>"));
    server_.route("GET", "/slow", HttpResponse{.delay = 300ms});
    server_.route("GET", "/*", HttpResponse{.status = 404});
  }
  // The refresher's fetch callback captures the fixture and uses its fetcher, and the registry
  // shares ownership of the refresher. It is therefore shut down before any member is destroyed.
  ~PreviewRefreshCommands() override { refresher_->shut_down(); }

  CallAnswer call(const char* name, const Json& args = Json::object()) { return call_command(dispatcher_, name, args); }
  std::int64_t add(const std::string& path, bool trashed = false) {
    auto connection = MUST(state_->conn());
    return tessalytack::testing::insert_link_row(*connection, server_.url(path), trashed);
  }
  // Keeps the order in which the events were sent, so front and back are the first and last of
  // that name.
  std::vector<Json> events_named(const std::string& wanted) {
    std::vector<Json> found;
    for (const auto& [name, payload] : sink_.events())
      if (name == wanted)
        found.push_back(payload);
    return found;
  }

  HttpServer server_;
  // Declared before the refresher, whose callback calls it, so it is built earlier and destroyed
  // later.
  web::PreviewFetcher fetcher_{tessalytack::testing::test_runtime(), {.address_filter = loopback}};
  std::shared_ptr<web::Refresher> refresher_ = std::make_shared<web::Refresher>(
      tessalytack::testing::test_runtime(),
      web::Refresher::Options{
          .limits = web::preview_refresh_limits,
          .fetch = [this](std::string url, web::PreviewDone done) { fetcher_.fetch(std::move(url), std::move(done)); },
          .checker = nullptr});
};

TEST_F(PreviewRefreshCommands, ARunOverChosenBookmarksTellsItsProgressAndTheChangedBookmarks) {
  // Before any run the report already has its full shape, with zero counts and a null start time,
  // so the page needs no special case for it.
  EXPECT_EQ(call("get_preview_refresh").value, (Json{{"started_at", nullptr},
                                                     {"state", "idle"},
                                                     {"done", 0},
                                                     {"total", 0},
                                                     {"updated", 0},
                                                     {"unchanged", 0},
                                                     {"failed", 0},
                                                     {"check_ids", Json::array()}}));
  EXPECT_EQ(call("get_preview_counts").value, (Json{{"missing", 0}, {"all", 0}}));
  const std::int64_t site = add("/site");
  const std::int64_t gone = add("/gone");
  add("/trashed", true);
  // Three bookmarks were added, but the trashed one is in neither count.
  EXPECT_EQ(call("get_preview_counts").value, (Json{{"missing", 2}, {"all", 2}}));

  const CallAnswer started = call("start_preview_refresh", {{"ids", {site, gone}}, {"scope", "all"}});
  ASSERT_TRUE(started.resolved) << started.value.dump();
  EXPECT_EQ(started.value["state"], "running");
  EXPECT_EQ(started.value["total"], 2);
  refresher_->wait_until_idle();

  const Json last = call("get_preview_refresh").value;
  EXPECT_EQ(last["state"], "done");
  EXPECT_EQ(last["started_at"], started.value["started_at"]);
  EXPECT_EQ(last["updated"], 1);
  EXPECT_EQ(last["failed"], 1);
  // The bookmark whose page answered 404 is listed by id as well as counted as failed.
  EXPECT_EQ(last["check_ids"], Json::array({gone}));
  const std::vector<Json> told = events_named("preview-refresh");
  // The first event equals the answer to the start and the last equals the final report, which
  // leaves two in between for a run over two bookmarks.
  ASSERT_EQ(told.size(), 4U);
  EXPECT_EQ(told.front(), started.value);
  EXPECT_EQ(told.back(), last);
  // Only the bookmark that gained a preview is announced; the failed one sends no change.
  const std::vector<Json> changed = events_named("bookmark-changed");
  ASSERT_EQ(changed.size(), 1U);
  EXPECT_EQ(changed[0]["id"], site);
  EXPECT_EQ(changed[0]["bookmark"]["site_name"], "The Site");
  // The page gives its image as /p.png. It is stored as a full address, resolved against the page
  // it came from.
  EXPECT_EQ(changed[0]["bookmark"]["image_url"], server_.url("/p.png"));
  // The refreshed bookmark leaves the missing count, which falls from 2 to 1, while the failed one
  // stays in it.
  EXPECT_EQ(call("get_preview_counts").value, (Json{{"missing", 1}, {"all", 2}}));
}

TEST_F(PreviewRefreshCommands, AStartNeedsBookmarksAndASecondStartOnlyAnswersTheRun) {
  // With neither ids nor a scope there is nothing to choose from, so the start is refused. An
  // unknown scope is refused too, while a stop with no run going is answered normally.
  const CallAnswer neither = call("start_preview_refresh", {{"ids", nullptr}, {"scope", nullptr}});
  EXPECT_FALSE(neither.resolved);
  EXPECT_EQ(neither.value["code"], "invalid_request");
  EXPECT_EQ(neither.value["message"], "Choose the bookmarks to refresh");
  EXPECT_FALSE(call("start_preview_refresh", {{"ids", nullptr}, {"scope", "some"}}).resolved);
  EXPECT_EQ(call("stop_preview_refresh").value, nullptr);

  add("/slow");
  add("/site");
  // Without ids the scope chooses: neither new bookmark has a preview yet, so both are taken.
  const CallAnswer first = call("start_preview_refresh", {{"ids", nullptr}, {"scope", "missing"}});
  ASSERT_TRUE(first.resolved) << first.value.dump();
  EXPECT_EQ(first.value["total"], 2);
  // The /slow page keeps the first run going. This start names a single bookmark, yet it is
  // answered with the report of the running one, and the unchanged start time shows that no new
  // run began.
  const CallAnswer again = call("start_preview_refresh", {{"ids", {1}}, {"scope", nullptr}});
  EXPECT_EQ(again.value, call("get_preview_refresh").value);
  EXPECT_EQ(again.value["started_at"], first.value["started_at"]);
  EXPECT_EQ(call("stop_preview_refresh").value, nullptr);
  // The stop is answered without a report, so the final state is read only once the run has wound
  // up.
  refresher_->wait_until_idle();
  EXPECT_EQ(call("get_preview_refresh").value["state"], "stopped");
}

} // namespace
} // namespace tessalytack::commands
