// Lists downloaded from a TLS server on 127.0.0.1 (trusted through its own test authority) and read
// from files, through the program's dispatcher: the outcomes, the progress events and the cancel.
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "shared_lists/list_download.hpp"
#include "support/http_server.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_certificates.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>

namespace tessalytack::commands {
namespace {

using testing::HttpResponse;
namespace fs = std::filesystem;

bool loopback(const net::IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

const testing::TestCertificates& certificates() {
  static const testing::TestCertificates made = testing::make_test_certificates();
  return made;
}

class ListDownload : public ::testing::Test {
protected:
  ListDownload() {
    shared_lists::ListClient client;
    client.limits.address_filter = loopback;
    client.limits.total_timeout = std::chrono::seconds(2);
    client.trusted_roots = certificates().authority;
    states_.manage(std::make_shared<shared_lists::ListDownloads>(client));
  }

  CallAnswer download(const std::string& url, std::uint32_t ticket = 1) {
    return call_command(dispatcher_, "download_list", Json{{"url", url}, {"ticket", ticket}});
  }

  std::string outcome(const std::string& url) {
    const CallAnswer got = download(url);
    EXPECT_TRUE(got.resolved) << got.value.dump();
    return got.value["outcome"].get<std::string>();
  }

  testing::HttpServer server_{testing::HttpServerOptions{.tls_certificate = certificates().server_certificate,
                                                         .tls_key = certificates().server_key}};
  testing::TempDir dir_;
  RecordingSink sink_;
  States states_;
  App app_{sink_, states_, testing::test_runtime()};
  Dispatcher dispatcher_{command_table(), app_};
};

TEST_F(ListDownload, RefusesAddressesBeforeAnyRequest) {
  // The program's own policy, without the loopback allowance.
  States states;
  states.manage(std::make_shared<shared_lists::ListDownloads>());
  App app{sink_, states, testing::test_runtime()};
  Dispatcher dispatcher{command_table(), app};
  const struct {
    const char* url;
    const char* outcome;
  } cases[] = {{"http://example.com/list.tvin", "not_https"},        {"not an address", "not_https"},
               {"https://192.168.1.10/list.tvin", "refused"},        {"https://localhost/list.tvin", "refused"},
               {"https://user:pw@example.com/list.tvin", "refused"}, {"https://127.0.0.1/list.tvin", "refused"}};
  for (const auto& each : cases)
    EXPECT_EQ(call_command(dispatcher, "download_list", Json{{"url", each.url}, {"ticket", 0}}).value["outcome"],
              each.outcome)
        << each.url;
  EXPECT_TRUE(sink_.take().empty());
}

TEST_F(ListDownload, DownloadsFollowsRedirectsAndReportsProgress) {
  const std::string list = R"({"format":"tessaly"})";
  server_.route("GET", "/list", HttpResponse{.body = list});
  for (int hop = 1; hop <= 6; ++hop)
    server_.route("GET", "/hop/" + std::to_string(hop),
                  HttpResponse{.status = 302,
                               .headers = {{"Location", "/hop/" + std::to_string(hop + 1)}},
                               .body = "<a href=\"/hop/" + std::to_string(hop + 1) + "\">moved</a>"});
  server_.route("GET", "/hop/7", HttpResponse{.body = list});

  const CallAnswer got = download(server_.url("/list"), 3);
  ASSERT_TRUE(got.resolved);
  EXPECT_EQ(got.value.dump(), Json({{"outcome", "done"}, {"text", list}, {"url", server_.url("/list")}}).dump());
  const auto events = sink_.take();
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events.front().first, "list-download-progress");
  EXPECT_EQ(events.front().second.dump(), R"({"ticket":3,"received":0,"total":20})");
  EXPECT_EQ(events.back().second.dump(), R"({"ticket":3,"received":20,"total":20})");

  EXPECT_EQ(download(server_.url("/hop/2")).value["url"], server_.url("/hop/7")) << "five redirects";
  EXPECT_EQ(outcome(server_.url("/hop/1")), "too_many_redirects");
  const auto request = server_.requests().back();
  EXPECT_EQ(request.header("Accept"), "application/vnd.tessaly.list+json, application/json;q=0.9, */*;q=0.5");
  EXPECT_THAT(request.header("User-Agent").value_or(""), ::testing::StartsWith("TessalyTack/"));
}

TEST_F(ListDownload, EndsEveryOtherWayAsAnOutcome) {
  const std::string exact(2'097'152, 'x');
  server_.route("GET", "/to-http", HttpResponse{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}});
  server_.route("GET", "/missing", HttpResponse{.status = 404, .body = "not here"});
  server_.route("GET", "/no-location", HttpResponse{.status = 304});
  server_.route("GET", "/declared", HttpResponse{.body = exact + "x"});
  server_.route("GET", "/exact", HttpResponse{.body = exact});
  server_.route("GET", "/growing", HttpResponse{.chunks = {exact, "x"}});
  server_.route("GET", "/latin1", HttpResponse{.body = "caf\xE9"});
  server_.route("GET", "/empty", HttpResponse{});
  server_.route("GET", "/stalled", HttpResponse{.body = "late", .delay = std::chrono::seconds(5)});
  server_.route("GET", "/gzip",
                HttpResponse{.headers = {{"Content-Encoding", "gzip"}},
                             .body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\xaf\x52\xb2\x2a"
                                                 "\x29\x2a\x4d\xad\x05\x00\x3d\xcc\x1d\xac\x0b\x00\x00\x00",
                                                 31)});
  const struct {
    const char* path;
    const char* outcome;
  } cases[] = {{"/to-http", "not_https"}, {"/missing", "status"}, {"/no-location", "unreachable"},
               {"/declared", "too_big"},  {"/exact", "done"},     {"/growing", "too_big"},
               {"/latin1", "not_a_list"}, {"/empty", "done"},     {"/stalled", "timeout"},
               {"/gzip", "done"}};
  for (const auto& each : cases)
    EXPECT_EQ(outcome(server_.url(each.path)), each.outcome) << each.path;
  EXPECT_EQ(download(server_.url("/missing")).value["status"], 404);
  (void)sink_.take();
  EXPECT_EQ(download(server_.url("/gzip"), 9).value["text"], R"({"gz":true})");
  for (const auto& [name, payload] : sink_.take())
    EXPECT_TRUE(payload["total"].is_null()) << "a coded body declares no length: " << payload.dump();
}

TEST_F(ListDownload, ACancelBeforeTheStartCancelsAndLaterDownloadsGoOn) {
  server_.route("GET", "/list", HttpResponse{.body = "{}"});
  EXPECT_TRUE(call_command(dispatcher_, "cancel_list_download", Json{{"ticket", 7}}).value.is_null());
  EXPECT_EQ(outcome(server_.url("/list")), "cancelled") << "a later download with a smaller ticket";
  EXPECT_EQ(download(server_.url("/list"), 7).value["outcome"], "cancelled");
  EXPECT_EQ(download(server_.url("/list"), 8).value["outcome"], "done");
  EXPECT_EQ(download(server_.url("/list"), 0).value["outcome"], "done");
}

TEST_F(ListDownload, ReadsOnlyListFiles) {
  const std::string list = R"({"format":"tessaly"})";
  testing::write_file(dir_ / "Week.TVIN", list);
  testing::write_file(dir_ / "y.json", list);
  fs::create_symlink(dir_ / "y.json", dir_ / "x.tvin");
  fs::create_symlink(dir_ / "Week.TVIN", dir_ / "link.tvin");
  fs::create_directory(dir_ / "z.tvin");
  testing::write_file(dir_ / "big.tvin", std::string(2'097'153, ' '));
  testing::write_file(dir_ / "bad.tvin", "\xC3\x28");
  const auto read = [&](const fs::path& path) {
    return call_command(dispatcher_, "read_list_file", Json{{"path", path.string()}}).value;
  };
  EXPECT_EQ(read(dir_ / "Week.TVIN").dump(), Json({{"outcome", "read"}, {"text", list}, {"name", "Week.TVIN"}}).dump());
  EXPECT_EQ(read(dir_ / "link.tvin")["name"], "Week.TVIN");
  EXPECT_EQ(read(dir_ / "x.tvin")["outcome"], "unreadable");
  EXPECT_EQ(read(dir_ / "z.tvin")["outcome"], "unreadable");
  EXPECT_EQ(read(dir_ / "y.json")["outcome"], "unreadable");
  EXPECT_EQ(read(dir_ / "missing.tvin")["outcome"], "unreadable");
  EXPECT_EQ(read(dir_ / "big.tvin")["outcome"], "too_big");
  EXPECT_EQ(read(dir_ / "bad.tvin")["outcome"], "not_a_list");
}

} // namespace
} // namespace tessalytack::commands
