/*
 * Fetches link previews from an HTTP server on loopback and compares outcome, metadata and icon
 * address with what the link should give. Most tests set routes and then call a helper that builds
 * a fetcher of its own and blocks on a promise until the preview arrives. The fetchers share one
 * runtime. The server logs its requests, so a test clears the log before it counts what a later
 * fetch sent. The last two tests go round the helper: one reads the icon address with a page
 * client, the other keeps a single fetcher to watch its limit.
 */
#include "web/preview_fetch.hpp"

#include "io/runtime.hpp"
#include "net/page_client.hpp"
#include "support/http_server.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace tessalytack;
using namespace std::chrono_literals;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;
using web::PreviewFetchOutcome;

namespace {

// The server of these tests is on loopback, which the program's own filter refuses.
bool loopback_or_public(const net::IpAddress& address) {
  return address == net::IpAddress::v4(127, 0, 0, 1) || net::is_public_ip(address);
}

// A public literal host: vetting it needs no name resolution.
constexpr std::string_view icon_service = "https://192.0.2.10";

io::Runtime& test_runtime() {
  // Built on first use and kept until the program ends, so it outlives the fetchers, which are
  // locals of the tests.
  static io::Runtime runtime(tessalytack::testing::system_clock(),
                             {.io_threads = 1, .blocking_threads = 4, .task_threads = 1});
  return runtime;
}

// The preview as a fetcher of its own delivers it, waited for here.
web::PreviewFetchResult fetch_page_metadata(std::string_view link, web::PreviewSettings settings) {
  web::PreviewFetcher fetcher(test_runtime(), std::move(settings));
  // The callback writes to this local by reference, so the function must not return before it has
  // run. get() sees to that, without a time limit: a callback that never came would hang the test.
  std::promise<web::PreviewFetchResult> fetched;
  fetcher.fetch(std::string(link),
                [&fetched](web::PreviewFetchResult result) { fetched.set_value(std::move(result)); });
  return fetched.get_future().get();
}

web::PreviewSettings loopback_settings() {
  return {.address_filter = loopback_or_public, .favicon_service_base = std::string(icon_service)};
}

std::string service_icon(std::string_view domain) {
  return std::string(icon_service) + "/s2/favicons?domain=" + std::string(domain) + "&sz=128";
}

HttpResponse html(std::string body) {
  return HttpResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = std::move(body)};
}

TEST(PreviewFetch, LinksThatCannotBeFetchedStillGetTheirDomain) {
  HttpServer server;
  // The error page has a title on purpose: the preview below must come back without one, which
  // shows that the body of a 404 is not used.
  server.route("GET", "/gone", HttpResponse{.status = 404, .body = "<title>Missing</title>"});
  server.route("GET", "/data", HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = "{}"});

  // A link without a host has no domain to show, so the word "unknown" stands in for it, even in
  // the icon address.
  const auto relative = fetch_page_metadata("/just/a/path", loopback_settings());
  EXPECT_EQ(relative.outcome, PreviewFetchOutcome::Blocked);
  EXPECT_EQ(relative.preview.domain, "unknown");
  EXPECT_EQ(relative.preview.favicon_url, service_icon("unknown"));

  const auto gone = fetch_page_metadata(server.url("/gone"), loopback_settings());
  EXPECT_EQ(gone.outcome, PreviewFetchOutcome::NotPage);
  EXPECT_EQ(gone.preview.domain, "127.0.0.1");
  EXPECT_EQ(gone.preview.favicon_url, service_icon("127.0.0.1"));
  EXPECT_EQ(gone.preview.title, std::nullopt);

  EXPECT_EQ(fetch_page_metadata(server.url("/data"), loopback_settings()).outcome, PreviewFetchOutcome::NotPage);

  // With the program's own filter a local host is blocked before anything is sent, and gets no icon.
  server.clear_requests();
  const auto local = fetch_page_metadata(server.url("/gone"), {.favicon_service_base = std::string(icon_service)});
  // The icon follows the filter too: the same host got a service icon above, where loopback was
  // accepted, and gets none here.
  EXPECT_EQ(local.outcome, PreviewFetchOutcome::Blocked);
  EXPECT_EQ(local.preview.domain, "127.0.0.1");
  EXPECT_EQ(local.preview.favicon_url, std::nullopt);
  // The log was cleared just before this fetch, so the earlier requests for /gone and /data cannot
  // count here.
  EXPECT_TRUE(server.requests().empty());
  // A name that does not resolve is told apart: offline, every name fails so.
  const auto unknown = fetch_page_metadata("http://nowhere.invalid/", loopback_settings());
  // The top-level domain .invalid is reserved and never resolves, so this holds with or without a
  // network.
  EXPECT_EQ(unknown.outcome, PreviewFetchOutcome::Unresolved);
  EXPECT_EQ(unknown.preview.domain, "nowhere.invalid");
  EXPECT_EQ(unknown.preview.favicon_url, std::nullopt);
  // Without a configured service there is no fallback icon.
  EXPECT_EQ(web::favicon_service_url("https://www.example.org/x", "").favicon_url, std::nullopt);
  EXPECT_EQ(web::favicon_service_url("https://www.example.org/x", "").domain, "example.org");
}

TEST(PreviewFetch, APageGivesItsPreviewWithAddressesResolvedAgainstTheFinalAddress) {
  HttpServer server;
  // The redirect moves the base for relative addresses from / to /blog/. The page's pic.png must
  // therefore become /blog/pic.png; resolved against /start it would be /pic.png.
  server.route("GET", "/start", HttpResponse{.status = 301, .headers = {{"Location", "/blog/post"}}});
  server.route("GET", "/blog/post",
               html("<head><title>Post title</title><meta name=description content='About it'>"
                    "<meta property=og:image content='pic.png'><meta property=og:site_name content='My Blog'>"
                    "<link rel=icon sizes=64x64 href='/icon.png'></head>"));
  // The charset stands in the header alone. The six bytes of this title must come out as twelve
  // bytes of UTF-8, two for each letter.
  server.route("GET", "/windows-1251",
               HttpResponse{.headers = {{"Content-Type", "text/html; charset=windows-1251"}},
                            .body = "<title>\xCF\xF0\xE8\xE2\xE5\xF2</title>"});
  server.route("GET", "/local-image",
               html("<title>Kept</title><meta property=og:image content='http://localhost/a.png'>"
                    "<link rel=icon sizes=32x32 href='http://10.0.0.1/i.png'>"));

  const auto fetched = fetch_page_metadata(server.url("/start"), loopback_settings());
  EXPECT_EQ(fetched.outcome, PreviewFetchOutcome::Page);
  EXPECT_EQ(fetched.preview.title, "Post title");
  EXPECT_EQ(fetched.preview.description, "About it");
  EXPECT_EQ(fetched.preview.image_url, server.url("/blog/pic.png"));
  EXPECT_EQ(fetched.preview.favicon_url, server.url("/icon.png"));
  EXPECT_EQ(fetched.preview.site_name, "My Blog");
  EXPECT_EQ(fetched.preview.domain, "127.0.0.1");

  EXPECT_EQ(fetch_page_metadata(server.url("/windows-1251"), loopback_settings()).preview.title,
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");

  // Pictures on local hosts are dropped; the rest of the preview stays, with the fallback icon.
  const auto local = fetch_page_metadata(server.url("/local-image"), loopback_settings());
  EXPECT_EQ(local.preview.title, "Kept");
  EXPECT_EQ(local.preview.image_url, std::nullopt);
  EXPECT_EQ(local.preview.favicon_url, std::nullopt);
}

// A refresh after 0 seconds is followed and one after 11 is not. Where the target gives no page,
// the preview of the first page is kept.
TEST(PreviewFetch, FollowsOneShortMetaRefresh) {
  HttpServer server;
  server.route("GET", "/now", html("<title>First</title><meta http-equiv=refresh content='0; url=/target'>"));
  server.route("GET", "/later", html("<title>First</title><meta http-equiv=refresh content='11; url=/target'>"));
  server.route("GET", "/self", html("<title>Self</title><meta http-equiv=refresh content='0; url=/self'>"));
  // No route is set for /404, so following this refresh leads to no page.
  server.route("GET", "/broken-target", html("<title>First</title><meta http-equiv=refresh content='0;url=/404'>"));
  server.route("GET", "/target", html("<title>Target</title>"));

  EXPECT_EQ(fetch_page_metadata(server.url("/now"), loopback_settings()).preview.title, "Target");
  EXPECT_EQ(fetch_page_metadata(server.url("/later"), loopback_settings()).preview.title, "First");
  EXPECT_EQ(fetch_page_metadata(server.url("/broken-target"), loopback_settings()).preview.title, "First");
  // The three fetches above are in the log as well; without this the count below would include
  // them.
  server.clear_requests();
  EXPECT_EQ(fetch_page_metadata(server.url("/self"), loopback_settings()).preview.title, "Self");
  // A page that refreshes to itself is not read again.
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(PreviewFetch, TheFallbackIconAddressIsWhatTheIconServiceAnswers) {
  // A stand-in for the icon service on loopback: the address asks it for the link's domain.
  HttpServer service;
  service.route("GET", "/s2/favicons",
                HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = std::string("\x89PNG\r\n", 6)});
  const auto preview = web::favicon_service_url("https://WWW.Example.ORG:8443/a?b", service.url(""));
  ASSERT_TRUE(preview.favicon_url);
  EXPECT_EQ(*preview.favicon_url, service.url("/s2/favicons?domain=example.org&sz=128"));
  // A copy of the limits for bookmark previews, changed only in the filter, which has to accept
  // the loopback service.
  net::FetchLimits limits = net::bookmark_preview_limits;
  limits.address_filter = loopback_or_public;
  std::promise<net::PageAnswer> read;
  net::PageClient::build(limits)->read_page(test_runtime().transfers(), *url::Url::parse(*preview.favicon_url),
                                            [&read](net::PageAnswer page) { read.set_value(std::move(page)); });
  const auto answer = read.get_future().get();
  // The checks that guard a dereference or an index are ASSERTs, so a failure ends the test before
  // the value is used.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(service.requests().size(), 1U);
  EXPECT_EQ(service.requests()[0].target, "/s2/favicons?domain=example.org&sz=128");
}

TEST(PreviewFetch, AtMostFourPagesAreReadAtOnce) {
  HttpServer server;
  // The delay must outlast the checks below: once a first answer arrives, its slot is free and the
  // fifth page may be asked for.
  server.route("GET", "/slow*", HttpResponse{.body = "<title>Slow</title>", .delay = 1500ms});
  web::PreviewFetcher fetcher(test_runtime(), {.address_filter = loopback_or_public});
  // Sized up front, because the callbacks index into it from the runtime while the test goes on.
  std::vector<std::promise<PreviewFetchOutcome>> outcomes(5);
  for (int i = 0; i < 5; ++i)
    fetcher.fetch(server.url("/slow" + std::to_string(i)),
                  [&outcomes, i](web::PreviewFetchResult result) { outcomes[i].set_value(result.outcome); });
  // Waits up to 100 times 20 ms, about two seconds, for four requests to arrive.
  for (int wait = 0; wait < 100 && server.requests().size() < 4; ++wait)
    std::this_thread::sleep_for(20ms);
  // Gives a fifth request time to show up, if the limit did not hold it back.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.requests().size(), 4U);
  EXPECT_EQ(fetcher.in_use(), 4U);
  for (auto& each : outcomes)
    EXPECT_EQ(each.get_future().get(), PreviewFetchOutcome::Page);
  EXPECT_EQ(server.requests().size(), 5U);
  // Read right after the last callback, so a slot has to be given back before the callback is
  // called.
  EXPECT_EQ(fetcher.in_use(), 0U);
}

} // namespace
