// Fetching one feed from loopback servers started here, over TLS with an authority made for the
// run: every kind of answer, the redirect rules, the body cap on decoded bytes, the one deadline
// over the whole chain and the address guard; and the small readers of the server's hints.
#include "feeds/feed_fetch.hpp"

#include "io/runtime.hpp"
#include "net/network_guard.hpp"

#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/test_certificates.hpp"
#include "support/test_runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <memory>

namespace tessalytack::feeds {
namespace {

using namespace std::chrono_literals;
using testing::HttpFault;
using testing::HttpResponse;
using testing::HttpServer;

// The servers are on 127.0.0.1, which the program's own filter refuses; 127.0.0.2 stays refused.
bool loopback_one_or_public(const net::IpAddress& address) {
  return address == net::IpAddress::v4(127, 0, 0, 1) || net::is_public_ip(address);
}

// Starts from the program's own feed limits and replaces only the address filter, so the size cap
// and the redirect rules under test are the real ones.
net::FetchLimits test_limits() {
  net::FetchLimits limits = net::feed_limits;
  limits.address_filter = loopback_one_or_public;
  return limits;
}

// Made on first use and kept for the run. Servers and fetches must share this one set, because a
// second call to the maker yields another authority that does not vouch for these servers.
const testing::TestCertificates& certificates() {
  static const testing::TestCertificates made = testing::make_test_certificates();
  return made;
}

// Turns the callback interface into a plain call that waits. By default the authority of the test
// certificates is the trusted root; passing no roots leaves the client without it.
FetchOutcome fetch(const std::string& address, const net::FeedValidators& validators = {},
                   const net::FetchLimits& limits = test_limits(),
                   std::optional<std::string> roots = certificates().authority) {
  // One runtime serves all tests. It is created by the first fetch and must outlive each request
  // started on it.
  static io::Runtime runtime(tessalytack::testing::system_clock(),
                             {.io_threads = 1, .blocking_threads = 2, .task_threads = 1});
  // The callback refers to this local promise, so the function may not return before the outcome
  // has been delivered.
  std::promise<FetchOutcome> answer;
  fetch_feed(
      runtime, *url::Url::parse(address), validators, limits,
      [&answer](FetchOutcome outcome) { answer.set_value(std::move(outcome)); }, std::move(roots));
  // Waits without a limit of its own, so a fetch that never answers hangs the test instead of
  // failing it.
  return answer.get_future().get();
}

// The padding goes into an XML comment after the root element, so a document can be grown to a
// wanted size without changing what it parses to.
std::string rss(std::string_view title = "The Feed", std::string_view padding = "") {
  return fmt::format("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>{}</title>"
                     "<item><guid>a</guid><title>A</title></item></channel></rss><!--{}-->",
                     title, padding);
}

// A feed document of exactly `size` bytes.
std::string rss_of_size(std::size_t size) {
  // The size without padding is measured first and the rest filled up. The wanted size must not be
  // smaller than that, or the unsigned subtraction wraps round to a huge length.
  const std::size_t bare = rss().size();
  return rss("The Feed", std::string(size - bare, 'x'));
}

std::string gzipped(std::string_view data) {
  z_stream stream{};
  // For zlib, 31 means the largest window of 15 bits plus 16, which asks for a gzip header and
  // trailer in place of zlib's own.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is the most the compressed data can need, so a single finishing call is enough and
  // must report the end of the stream.
  std::string out(deflateBound(&stream, data.size()), '\0');
  // The cast is for zlib's pointer type; deflate only reads its input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the bound down to the bytes really written, since trailing zeros would
  // otherwise be sent as part of the body.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The location is sent as given, so a test can use a relative path, a full address or another
// scheme.
HttpResponse redirect(unsigned status, std::string location) {
  return HttpResponse{.status = status, .headers = {{"Location", std::move(location)}}};
}

using Result = decltype(FetchOutcome::result);

// Flattens each outcome into one line of text so that a table can compare them all. A missing
// title shows as "?" and a missing validator as "-".
std::string describe(const Result& result) {
  return std::visit(
      [](const auto& each) -> std::string {
        using T = std::decay_t<decltype(each)>;
        // The last branch takes whatever is not named before it and reads its kind and status
        // code, so a new alternative without those members fails to compile here.
        if constexpr (std::is_same_v<T, Fetched>)
          return fmt::format("fetched {}", each.feed.title.value_or("?"));
        else if constexpr (std::is_same_v<T, NotModified>)
          return fmt::format("not modified {}/{}", each.etag.value_or("-"), each.last_modified.value_or("-"));
        else if constexpr (std::is_same_v<T, Gone>)
          return "gone";
        else if constexpr (std::is_same_v<T, RetryLater>)
          return fmt::format("retry {} after {}", each.status, each.retry_after_secs);
        else
          return fetch_error_code(each.kind, each.status_code);
      },
      result);
}

TEST(FetchFeed, EveryKindOfAnswerGivesItsOutcome) {
  HttpServer server({.tls_certificate = certificates().server_certificate, .tls_key = certificates().server_key});
  // This is 4,194,304 spaces, the same size as the largest body that is accepted below.
  const std::string big = std::string(4 * 1024 * 1024, ' ');
  // The ETag is sent with blanks around it, and the checks at the end expect it without them.
  server.route("GET", "/feed",
               HttpResponse{.headers = {{"ETag", " \"v2\" "},
                                        {"Last-Modified", "Tue, 10 Mar 2026 12:00:00 GMT"},
                                        {"Cache-Control", "public, max-age=600"}},
                            .body = rss()});
  // A 304 that repeats no validators leaves the ones that were sent in force. The next route sends
  // only a new ETag, so the old date must survive beside it.
  server.route("GET", "/unchanged", HttpResponse{.status = 304});
  server.route("GET", "/unchanged-new", HttpResponse{.status = 304, .headers = {{"ETag", "\"v3\""}}});
  server.route("GET", "/moved", redirect(301, "/new-home"));
  server.route("GET", "/new-home", HttpResponse{.body = rss("New home")});
  // A permanent hop followed by a temporary one is not reported as a move, although the same page
  // reached by a 301 alone is.
  server.route("GET", "/moved-then-found", redirect(301, "/found"));
  server.route("GET", "/found", redirect(302, server.url("/new-home")));
  server.route("GET", "/loop", redirect(308, "/loop-back"));
  // Away and back to the address asked for: no move.
  auto circled = std::make_shared<std::atomic<int>>(0);
  // The counter alternates the answers: the first request gets 0 and is sent to /away, which leads
  // back here, and the second gets 1 and receives the feed. It is shared and atomic because the
  // handler keeps it and changes it while serving.
  server.route("GET", "/circle", [circled](const testing::HttpRequest&) {
    return circled->fetch_add(1) % 2 == 0 ? redirect(308, "/away") : HttpResponse{.body = rss("Circle")};
  });
  server.route("GET", "/away", redirect(301, "/circle"));
  server.route("GET", "/loop-back", redirect(308, "/loop"));
  // Each step leads to the next, up to /chain6. From /chain1 that takes five redirects and
  // succeeds; from /chain0 it takes six and fails.
  for (int hop = 0; hop < 6; ++hop)
    server.route("GET", fmt::format("/chain{}", hop), redirect(307, fmt::format("/chain{}", hop + 1)));
  server.route("GET", "/chain6", HttpResponse{.body = rss("End of chain")});
  server.route("GET", "/no-location", HttpResponse{.status = 302});
  // The filter applies to redirect targets as well as to the first address.
  server.route("GET", "/to-refused", redirect(301, "http://127.0.0.2/feed"));
  server.route("GET", "/to-ftp", redirect(301, "ftp://example.com/feed"));
  server.route("GET", "/forbidden", HttpResponse{.status = 403});
  server.route("GET", "/gone", HttpResponse{.status = 410});
  server.route("GET", "/missing", HttpResponse{.status = 404});
  server.route("GET", "/busy", HttpResponse{.status = 429, .headers = {{"Retry-After", "120"}}});
  // A Retry-After that cannot be read gives no time to wait for, so the answer falls back to a
  // plain status error.
  server.route("GET", "/busy-soon", HttpResponse{.status = 503, .headers = {{"Retry-After", "soon"}}});
  // This page and the next are both HTML without a feed. Only the marker of a challenge turns the
  // result from a parse error into blocked.
  server.route("GET", "/challenge",
               HttpResponse{.headers = {{"Content-Type", "text/html"}},
                            .body = "<!DOCTYPE html><html><title>Just a moment...</title></html>"});
  server.route("GET", "/page", HttpResponse{.body = "<!DOCTYPE html><html><title>A page</title></html>"});
  server.route("GET", "/exact", HttpResponse{.body = rss_of_size(4'194'304)});
  // One byte more than /exact, sent as a separate chunk, so the cap has to hold over the running
  // total.
  server.route("GET", "/over", HttpResponse{.chunks = {rss_of_size(4'194'304), "x"}});
  server.route("GET", "/small-gzip",
               HttpResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = gzipped(rss("Packed"))});
  // Over 8 MiB of spaces pack into a body far below the cap, so the fetch fails only if the
  // decoded bytes are counted.
  server.route("GET", "/bomb",
               HttpResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = gzipped(rss("Bomb", big + big))});
  // A connection reset partway through gives an error and never a feed built from the part that
  // arrived.
  server.route("GET", "/cut",
               HttpResponse{.body = rss("Cut", std::string(100'000, 'x')), .fault = HttpFault::ResetMidBody});

  const net::FeedValidators sent{.etag = "\"v1\"", .last_modified = "Mon, 09 Mar 2026 12:00:00 GMT"};
  // The new address is empty unless a case names one, so each remaining row also checks that no
  // move is reported.
  const struct {
    std::string path;
    std::string result;
    std::optional<std::string> moved_to = std::nullopt;
  } cases[] = {
      {"/feed", "fetched The Feed"},
      {"/unchanged", "not modified \"v1\"/Mon, 09 Mar 2026 12:00:00 GMT"},
      {"/unchanged-new", "not modified \"v3\"/Mon, 09 Mar 2026 12:00:00 GMT"},
      {"/moved", "fetched New home", server.url("/new-home")},
      {"/moved-then-found", "fetched New home"},
      {"/loop", "connection"},
      {"/circle", "fetched Circle"},
      {"/chain1", "fetched End of chain"},
      {"/chain0", "connection"},
      {"/no-location", "connection"},
      {"/to-refused", "refused"},
      {"/to-ftp", "refused"},
      {"/forbidden", "blocked"},
      {"/gone", "gone"},
      {"/missing", "status:404"},
      {"/busy", "retry 429 after 120"},
      {"/busy-soon", "status:503"},
      {"/challenge", "blocked"},
      {"/page", "parse"},
      {"/exact", "fetched The Feed"},
      {"/over", "too_large"},
      {"/small-gzip", "fetched Packed"},
      {"/bomb", "too_large"},
      {"/cut", "connection"},
  };
  for (const auto& each : cases) {
    const FetchOutcome outcome = fetch(server.url(each.path), sent);
    EXPECT_EQ(describe(outcome.result), each.result) << each.path;
    EXPECT_EQ(outcome.moved_to, each.moved_to) << each.path;
  }

  // Fetched once more so that the last request in the server's log is certainly this one when its
  // headers are checked.
  const FetchOutcome first = fetch(server.url("/feed"), sent);
  const auto* fetched = std::get_if<Fetched>(&first.result);
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(fetched->etag, "\"v2\"");
  EXPECT_EQ(fetched->last_modified, "Tue, 10 Mar 2026 12:00:00 GMT");
  EXPECT_EQ(first.max_age_secs, 600u);
  const auto request = server.requests().back();
  EXPECT_EQ(request.header("User-Agent"), std::string(kFeedUserAgent));
  EXPECT_EQ(request.header("Accept"), std::string(kFeedAccept));
  EXPECT_EQ(request.header("If-None-Match"), sent.etag);
  EXPECT_EQ(request.header("If-Modified-Since"), sent.last_modified);
  // No Referer may be sent, so the server does not learn where the request came from.
  EXPECT_EQ(request.header("Referer"), std::nullopt);
}

TEST(FetchFeed, TheServerMustProveItsNameToATrustedAuthority) {
  HttpServer server({.tls_certificate = certificates().server_certificate, .tls_key = certificates().server_key});
  server.route("GET", "/feed", HttpResponse{.body = rss()});
  EXPECT_EQ(describe(fetch(server.url("/feed")).result), "fetched The Feed");
  // Without extra roots, the authority made for this run is unknown to the client.
  EXPECT_EQ(describe(fetch(server.url("/feed"), {}, test_limits(), std::nullopt).result), "connection");
  // A newly made authority is a valid root but did not sign this server's certificate, so having
  // some extra root is not enough.
  EXPECT_EQ(describe(fetch(server.url("/feed"), {}, test_limits(), testing::make_test_certificates().authority).result),
            "connection");
}

// Three answers delayed by 400 ms each take at least 1.2 s, which exceeds a limit of 1 s although
// no single hop does. With 3 s the same chain succeeds.
TEST(FetchFeed, OneDeadlineCoversTheWholeChain) {
  HttpServer server;
  // Each hop alone is well within the time; the three together are not.
  server.route("GET", "/slow1", HttpResponse{.status = 301, .headers = {{"Location", "/slow2"}}, .delay = 400ms});
  server.route("GET", "/slow2", HttpResponse{.status = 301, .headers = {{"Location", "/slow3"}}, .delay = 400ms});
  server.route("GET", "/slow3", HttpResponse{.body = rss(), .delay = 400ms});
  // The first 20 bytes come at once and the rest after 5 s, so the deadline must also cut off a
  // body that has already begun.
  server.route("GET", "/stalled", HttpResponse{.chunks = {rss().substr(0, 20), rss().substr(20)}, .chunk_delay = 5s});
  net::FetchLimits limits = test_limits();
  limits.total_timeout = 1s;
  EXPECT_EQ(describe(fetch(server.url("/slow1"), {}, limits).result), "timeout");
  EXPECT_EQ(describe(fetch(server.url("/stalled"), {}, limits).result), "timeout");
  limits.total_timeout = 3s;
  EXPECT_EQ(describe(fetch(server.url("/slow1"), {}, limits).result), "fetched The Feed");
}

TEST(FetchFeed, RefusedAddressesAreNeverContactedAndProxiesAreIgnored) {
  HttpServer server;
  server.route("GET", "/feed", HttpResponse{.body = rss()});
  testing::ScopedEnv env;
  // A client that honoured any of these variables would send its request to an address other than
  // the server's, and the first fetch below would not return the feed.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.set(name, "http://127.0.0.3:9");
  EXPECT_EQ(describe(fetch(server.url("/feed")).result), "fetched The Feed");
  EXPECT_EQ(describe(fetch("http://127.0.0.2/feed").result), "refused");
  // The same server that just answered is refused under the program's unchanged limits, which
  // shows that the test's filter alone opened the way.
  EXPECT_EQ(describe(fetch(server.url("/feed"), {}, net::feed_limits).result), "refused");
  // Only the first fetch was logged, so the refusal came before any request was made.
  EXPECT_EQ(server.requests().size(), 1u);
  // A validator that is no header value is not sent.
  EXPECT_EQ(describe(fetch(server.url("/feed"), {.etag = "\"a\"\r\nX-Evil: 1"}).result), "connection");
  // The line break in the validator fails the whole fetch before sending, instead of going out
  // without the header.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CacheMaxAge, ReadsTheFirstUsableValue) {
  // Values are capped at 86,400 seconds, one day. A no-cache or no-store voids the age whether it
  // comes before or after it. An unusable max-age is passed over for a later one, and a number too
  // large for 64 bits counts as unusable and is not capped.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"public, max-age=600", 600},
      {"max-age=\"120\"", 120},
      {"max-age=999999", 86'400},
      {"no-cache, max-age=600", {}},
      {"max-age=600, NO-STORE", {}},
      {"max-age=abc, max-age=60", 60},
      {"MAX-AGE=30", 30},
      {"max-age=+15", 15},
      {"max-age=-5", {}},
      {"max-age=+", {}},
      {"max-age=", {}},
      {"private", {}},
      {"", {}},
      {"max-age=99999999999999999999", {}},
  };
  for (const auto& [text, seconds] : cases)
    EXPECT_EQ(cache_max_age(text), seconds) << text;
}

TEST(RetryAfterSecs, TakesSecondsOrADate) {
  // Noon UTC on 10 March 2026. The date at 14:00 is two hours ahead and gives 7,200.
  const values::UtcTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 12h;
  // A date in the past means no wait, 0, which differs from text that cannot be read and gives
  // nothing. The date a week ahead would be 604,800 seconds and is cut to one day.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {" +5 ", 5},
      {"999999", 86'400},
      {"Tue, 10 Mar 2026 14:00:00 GMT", 7'200},
      {"Tue, 10 Mar 2026 12:00:30 +0000", 30},
      {"Mon, 09 Mar 2026 12:00:00 GMT", 0},
      {"Tue, 17 Mar 2026 12:00:00 GMT", 86'400},
      {"soon", {}},
      {"-5", {}},
      {"", {}},
  };
  for (const auto& [text, seconds] : cases)
    EXPECT_EQ(retry_after_secs(text, now), seconds) << text;
}

TEST(LooksLikeChallengePage, WantsAnHtmlPageWithAMarker) {
  // Both an HTML start and a marker are needed, in any letter case. The last body has both, but
  // behind 70,000 blanks, and is not recognised.
  const std::pair<std::string, bool> cases[] = {
      {"<!DOCTYPE html><title>Just a moment...</title>", true},
      {"<HTML><body>Please complete the CAPTCHA</body></HTML>", true},
      {"<html><script src=/cdn-cgi/challenge-platform/x.js></script>", true},
      {"<html><body>An ordinary page</body></html>", false},
      {"Just a moment... captcha", false},
      {std::string(70'000, ' ') + "<html>captcha", false},
  };
  for (const auto& [body, challenge] : cases)
    EXPECT_EQ(looks_like_challenge_page(body), challenge) << body.substr(0, 60);
}

TEST(FetchErrorCode, NamesEachKind) {
  // Only the status kind carries its number; the 404 passed with too_large on the next line must
  // leave no trace.
  EXPECT_EQ(fetch_error_code(FetchError::status, 404), "status:404");
  EXPECT_EQ(fetch_error_code(FetchError::too_large, 404), "too_large");
  EXPECT_EQ(fetch_error_code(FetchError::refused, 0), "refused");
  EXPECT_EQ(fetch_error_code(FetchError::timeout, 0), "timeout");
  EXPECT_EQ(fetch_error_code(FetchError::connection, 0), "connection");
  EXPECT_EQ(fetch_error_code(FetchError::blocked, 0), "blocked");
  EXPECT_EQ(fetch_error_code(FetchError::parse, 0), "parse");
}

} // namespace
} // namespace tessalytack::feeds
