// Commands that wait on the network, called more often at once than there are task threads, while
// their pages never answer: an unrelated command still answers, and the stalled calls all answer
// once their server goes. Through the program's dispatcher and table, against a loopback server.
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "db/rows.hpp"
#include "feeds/feed_discovery.hpp"
#include "library_state/library.hpp"
#include "offline/reader_fetch.hpp"
#include "support/command_library.hpp"
#include "support/counted_calls.hpp"
#include "support/http_server.hpp"
#include "support/must.hpp"
#include "web/preview_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::HttpServer;

// More than the task pool of the test runtime has threads.
constexpr int kStalledCalls = 16;
// Only a guard against a hang: the answers come in milliseconds.
constexpr auto kHangGuard = 60s;

bool loopback_or_public(const net::IpAddress& address) {
  return address == net::IpAddress::v4(127, 0, 0, 1) || net::is_public_ip(address);
}

class NetworkWaits : public ::testing::Test, protected testing::CommandLibrary {
public:
  NetworkWaits() {
    app_.set_preview_fetch([this](std::string link, std::move_only_function<void(records::PagePreview)> done) {
      fetcher_.fetch(std::move(link),
                     [done = std::move(done)](web::PreviewFetchResult fetched) mutable { done(fetched.preview); });
    });
    states_.manage(
        library_state::Library::make(library_state::LibraryPaths::for_library_file(dir_ / "tessalytack.db")));
    feeds::DiscoverySettings settings;
    settings.feed_limits.address_filter = loopback_or_public;
    settings.page_limits.address_filter = loopback_or_public;
    states_.manage(std::make_shared<feeds::DiscoverySettings>(settings));
    offline::ReaderSettings reader;
    reader.limits.address_filter = loopback_or_public;
    states_.manage(std::make_shared<offline::ReaderSettings>(reader));
  }

  std::int64_t add_bookmark(const std::string& url) {
    auto connection = MUST(state_->conn());
    MUST(db::execute(*connection,
                     "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
                     "(lower(hex(randomblob(16))), ?1, 'T', '127.0.0.1', '2026-01-01T00:00:00.000Z', "
                     "'2026-01-01T00:00:00.000Z')",
                     url));
    return connection->last_insert_rowid();
  }

protected:
  // A call whose answer is waited for on a thread of its own.
  std::future<CallAnswer> call_apart(std::string name) {
    return std::async(std::launch::async,
                      [this, name = std::move(name)] { return call_command(dispatcher_, name, Json::object()); });
  }

  web::PreviewFetcher fetcher_{testing::test_runtime(), {.address_filter = loopback_or_public}};
};

TEST_F(NetworkWaits, StalledPageFetchesLeaveTheOtherCommandsAnswering) {
  const struct {
    const char* command;
    std::function<Json(NetworkWaits&, const std::string& page)> args;
  } cases[] = {
      {"refresh_preview",
       [](NetworkWaits& self, const std::string& page) {
         return Json{{"id", self.add_bookmark(page)}};
       }},
      {"fetch_reader_page",
       [](NetworkWaits&, const std::string& page) {
         return Json{{"url", page}};
       }},
      {"preview_link",
       [](NetworkWaits&, const std::string& page) {
         return Json{{"url", page}};
       }},
      {"preview_feed",
       [](NetworkWaits&, const std::string& page) {
         return Json{{"url", page}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Takes every request and answers none while it runs.
    std::optional<HttpServer> stalled(std::in_place);
    stalled->route("*", "/*", HttpResponse{.delay = std::chrono::hours(1)});
    testing::CountedCalls calls;
    for (int i = 0; i < kStalledCalls; ++i)
      ASSERT_TRUE(calls.send(dispatcher_, c.command, c.args(*this, stalled->url("/page/" + std::to_string(i)))));
    EXPECT_TRUE(testing::eventually([&] { return !stalled->requests().empty(); }, kHangGuard))
        << "the pages were asked for";

    std::future<CallAnswer> listing = call_apart("list_backups");
    const bool listed_in_time = listing.wait_for(kHangGuard) == std::future_status::ready;
    const int stalled_answers = calls.answered();

    // The server goes, dropping its connections: every stalled call answers.
    stalled.reset();
    EXPECT_TRUE(testing::eventually([&] { return calls.answered() == kStalledCalls; }, kHangGuard))
        << calls.answered() << " of " << kStalledCalls << " answered";
    const CallAnswer listed = listing.get();
    ASSERT_TRUE(listed_in_time) << "list_backups had no answer while the pages were stalled";
    EXPECT_EQ(stalled_answers, 0) << "list_backups answered only after a stalled call did";
    EXPECT_TRUE(listed.resolved) << listed.value.dump();
    EXPECT_EQ(listed.value, Json::array());
    (void)sink_.take();
  }
}

} // namespace
} // namespace tessalytack::commands
