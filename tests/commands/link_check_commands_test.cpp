// The link-check commands as the page calls them: starting (and starting again while a run goes
// on), the report with a live run's progress, stopping, and the resume of a stopped check.
#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "support/command_library.hpp"
#include "support/http_server.hpp"
#include "support/must.hpp"
#include "web/link_check_run.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

using namespace std::chrono_literals;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;

bool loopback(const net::IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

// Each test adds link rows that point at its own server, calls the commands through the
// dispatcher, and waits on the checker directly where a run has to be over before the next
// assertion.
class LinkCheckCommands : public ::testing::Test, protected tessalytack::testing::CommandLibrary {
protected:
  LinkCheckCommands() {
    net::LinkCheckLimits limits;
    limits.address_filter = loopback;
    // Above the 400 ms that /slow takes, so a slow page still ends as an answer and not as a
    // timeout.
    limits.total_timeout = 2s;
    limits.host_gap = 10ms;
    limits.retry_pause = 10ms;
    checker_ =
        std::make_shared<web::Checker>(tessalytack::testing::test_runtime(), web::Checker::Options{.limits = limits});
    states_.manage(checker_);
    // The delay keeps a run going long enough for the calls made during it to find it running.
    server_.route("GET", "/slow", HttpResponse{.delay = 400ms});
    server_.route("GET", "/*", HttpResponse{});
  }
  // The registry was handed the same checker, so releasing this pointer alone need not end it.
  // Shutting down here stops its work while the server and the base fixture still exist.
  ~LinkCheckCommands() override { checker_->shut_down(); }

  CallAnswer call(const char* name, const Json& args = Json::object()) { return call_command(dispatcher_, name, args); }
  std::int64_t add(const std::string& path, bool trashed = false) {
    auto connection = MUST(state_->conn());
    return tessalytack::testing::insert_link_row(*connection, server_.url(path), trashed);
  }
  // Picks out the event that opens a run: running, nothing done, and not marked as written. The
  // size of the result is therefore the number of runs that began, which progress events do not
  // inflate.
  std::vector<Json> starts() {
    std::vector<Json> first;
    for (const auto& [name, payload] : sink_.events())
      if (name == "link-check" && payload["state"] == "running" && payload["done"] == 0 && !payload["written"])
        first.push_back(payload);
    return first;
  }

  HttpServer server_;
  std::shared_ptr<web::Checker> checker_;
};

TEST_F(LinkCheckCommands, AStartDuringARunChangesNothingAndTheReportShowsTheRun) {
  add("/a", true);
  add("/slow");
  add("/b");
  // The rows get ids 1 (/a, trashed), 2 (/slow) and 3 (/b). Of the five ids sent, the repeated 3
  // counts once, the trashed 1 and the unknown 99 drop out, and a total of 2 is left.
  EXPECT_EQ(call("start_link_check", {{"ids", {3, 1, 3, 2, 99}}, {"resume", false}}).value, nullptr);
  EXPECT_EQ(call("start_link_check", {{"ids", nullptr}, {"resume", false}}).value, nullptr);
  const Json during = call("get_link_check").value;
  EXPECT_EQ(during["state"], "running");
  EXPECT_EQ(during["total"], 2);
  EXPECT_EQ(during["library"], 2);
  checker_->wait_until_idle();
  // The second start asked for the whole library, which also comes to 2 links, so the total could
  // not tell the runs apart. The single opening event does.
  EXPECT_EQ(starts().size(), 1U);
  const Json after = call("get_link_check").value;
  EXPECT_EQ(after["state"], "idle");
  EXPECT_EQ(after["open"], 2);
  EXPECT_EQ(after["unchecked"], 0);
  // A finished run over chosen ids does not set the finish time. The whole-library run at the end
  // of the next test does.
  EXPECT_EQ(after["finished_at"], nullptr);
  EXPECT_EQ(call("stop_link_check").value, nullptr);
}

TEST_F(LinkCheckCommands, AResumeRepeatsTheIdsOfAStoppedCheck) {
  const std::int64_t slow = add("/slow");
  add("/other");
  ASSERT_EQ(call("start_link_check", {{"ids", {slow}}, {"resume", false}}).value, nullptr);
  EXPECT_EQ(call("stop_link_check").value, nullptr);
  // The stop is sent while /slow is still holding its answer, so the run has to wind up before its
  // final state can be read.
  checker_->wait_until_idle();
  EXPECT_EQ(call("get_link_check").value["state"], "stopped");

  // No ids are passed. The total of 1 below shows that the stopped run's single id was taken up
  // again, since the whole library would give 2.
  ASSERT_EQ(call("start_link_check", {{"resume", true}}).value, nullptr);
  checker_->wait_until_idle();
  const Json last = sink_.events().back().second;
  EXPECT_EQ(last["state"], "idle");
  EXPECT_EQ(last["total"], 1);
  // The finished check forgot its ids: the next resume is one of the whole library.
  ASSERT_EQ(call("start_link_check", {{"ids", nullptr}, {"resume", true}}).value, nullptr);
  checker_->wait_until_idle();
  EXPECT_EQ(sink_.events().back().second["total"], 2);
  EXPECT_NE(call("get_link_check").value["finished_at"], nullptr);
}

} // namespace
} // namespace tessalytack::commands
