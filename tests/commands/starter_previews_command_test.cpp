#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "db/db_state.hpp"
#include "db/rows.hpp"
#include "support/http_server.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"
#include "web/preview_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace tessalytack;
using namespace std::chrono_literals;
using commands::Json;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;

namespace {

bool loopback_or_public(const web::IpAddress& address) {
  return address == web::IpAddress::v4(127, 0, 0, 1) || web::is_public_ip(address);
}

TEST(StarterLibraryCommand, FetchesTheSavedLinksPreviewsFromTheirPagesAfterAnswering) {
  HttpServer server;
  server.route("GET", "/one", HttpResponse{.body = "<title>Page one</title><meta name=description content='First'>"});
  server.route("GET", "/two",
               HttpResponse{.body = "<meta property=og:title content='Page two'>"
                                    "<meta property=og:image content='/two.png'>"});
  tessalytack::testing::TempDir dir;
  db::Connection connection = tessalytack::testing::open_fresh_library(dir.path() / "tessalytack.db");
  // A library the program makes waits for its starter collections, as this one must.
  MUST(db::execute(connection,
                   "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('starter_collections', 'pending')"));
  auto state = db::db_state_new(std::move(connection));
  commands::RecordingSink events;
  commands::States states;
  states.manage(state);
  commands::App app(events, states);
  app.set_preview_fetch([](std::string_view link) {
    return web::fetch_page_metadata(link, {.address_filter = loopback_or_public}).preview;
  });
  const commands::Dispatcher dispatcher(commands::command_table(), app);

  const Json links = Json::array({{{"url", server.url("/one")}, {"title", server.url("/one")}, {"description", ""}},
                                  {{"url", server.url("/two")}, {"title", "Two"}, {"description", ""}}});
  const auto answer = commands::call_command(dispatcher, "create_starter_library",
                                             Json{{"names", Json::array({"Reading"})}, {"links", links}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();

  std::vector<std::pair<std::string, Json>> seen;
  for (int wait = 0; wait < 500; ++wait) {
    for (auto& each : events.take())
      seen.push_back(std::move(each));
    if (std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.first == "bookmark-changed"; }) == 2)
      break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(seen.size(), 3U);
  EXPECT_EQ(seen[0].first, "library-invalidated");
  ASSERT_EQ(seen[1].first, "bookmark-changed");
  ASSERT_EQ(seen[2].first, "bookmark-changed");
  // Stored in the answer's order, which lists the links newest first.
  const Json& first = seen[2].second["bookmark"];
  EXPECT_EQ(first["url"], server.url("/one"));
  // A title equal to the address is replaced by the page's; a given one stays.
  EXPECT_EQ(first["title"], "Page one");
  EXPECT_EQ(first["description"], "First");
  const Json& second = seen[1].second["bookmark"];
  EXPECT_EQ(second["title"], "Two");
  EXPECT_EQ(second["image_url"], server.url("/two.png"));

  EXPECT_EQ(server.requests().size(), 2U);
}

} // namespace
