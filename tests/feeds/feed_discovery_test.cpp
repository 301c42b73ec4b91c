// Finding the feeds of a link and previewing a feed: the head-link rules on their own, then the
// commands against loopback pages, counting what reaches the servers.
#include "feeds/feed_discovery.hpp"

#include "commands/feeds/discovery_commands.hpp"
#include "commands/headless.hpp"
#include "feeds/followed_feeds.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"

#include "support/http_server.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_certificates.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

namespace tessalytack::feeds {
namespace {

using commands::CallAnswer;
using commands::Json;
using testing::HttpResponse;
using testing::HttpServer;
using testing::HttpServerOptions;

// The parse result is dereferenced unchecked, so pass only text that is known to be a valid
// address.
url::Url parsed(std::string_view text) { return *url::Url::parse(text); }

bool loopback(const net::IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

HttpResponse html(std::string body) {
  return HttpResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = std::move(body)};
}

// The head text goes in raw after a fixed title. Previews of these pages expect that title, "A
// page", in their metadata.
std::string page_with_head(std::string_view head) {
  return "<!doctype html><html><head><title>A page</title>" + std::string(head) + "</head><body>Hello</body></html>";
}

// Writes one item per date, numbered from 1, with the date text copied unchanged into pubDate.
// Without dates the channel has no items. The fixed link and the description "About it" come back
// in the preview expectations below.
std::string rss(std::string_view title, std::initializer_list<std::string_view> dates = {}) {
  std::string items;
  int n = 0;
  for (const std::string_view date : dates) {
    const std::string number = std::to_string(++n);
    items += "<item><title>Post " + number + "</title><link>https://example.com/p/" + number + "</link><pubDate>" +
             std::string(date) + "</pubDate></item>";
  }
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + std::string(title) +
         "</title><link>https://example.com/</link><description>About it</description>" + items + "</channel></rss>";
}

// Each link tests one rule. The second /one.xml is dropped and the first title stays, with its
// entity decoded. The type is matched without regard to case or parameters, and rel by token.
// Plain text/xml, a stylesheet, a link without href, links to local addresses and a link in the
// body give nothing.
TEST(FeedDiscovery, HeadLinksByRelTokenAndTypeEachAddressOnce) {
  const std::string page =
      "<html><head>"
      "<link rel=alternate type=application/rss+xml href=/one.xml title='One &amp; only'>"
      "<link rel=alternate type=application/rss+xml href=/one.xml title=Again>"
      "<link rel='Alternate feed' type='Application/Atom+XML; charset=utf-8' href=' two.atom '>"
      "<link rel=alternate type=text/xml href=/three.xml>"
      "<link rel=stylesheet type=application/rss+xml href=/style.xml>"
      "<link rel=alternate type=application/feed+json href=https://cdn.example.org/f.json title=' '>"
      "<link rel=alternate type=application/rss+xml href=http://localhost/local.xml>"
      "<link rel=alternate type=application/rss+xml href=http://[::1]/loop.xml>"
      "<link rel=alternate type=application/rss+xml href=http://192.168.1.2/lan.xml>"
      "<link rel=alternate type=application/json>"
      "</head><body><link rel=alternate type=application/rss+xml href=/in-body.xml></body></html>";
  // Results keep the order of the page. The address " two.atom " is trimmed and resolved against
  // /blog/post, which gives /blog/two.atom, and the blank title of the JSON feed becomes no title
  // at all.
  const std::vector<DiscoveredFeed> expected{
      {.url = "https://example.com/one.xml", .title = "One & only", .kind = "rss"},
      {.url = "https://example.com/blog/two.atom", .title = std::nullopt, .kind = "atom"},
      {.url = "https://cdn.example.org/f.json", .title = std::nullopt, .kind = "json"},
  };
  EXPECT_EQ(discover_feed_links(page, parsed("https://example.com/blog/post")), expected);
}

TEST(FeedDiscovery, KindsAddressesRootsAndPace) {
  // Repeated byte order marks and blanks before the first character are skipped. A JSON content
  // type wins even over a body that starts with a feed element. Otherwise the first root element
  // decides, in any case, so an rss element followed by feed is still rss.
  const struct {
    std::string_view body;
    std::optional<std::string> type;
    std::string_view kind;
  } kinds[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF \n {\"version\":1}", std::nullopt, "json"},
      {"<feed>", "application/JSON", "json"},
      {"<?xml?><FEED xmlns='http://www.w3.org/2005/Atom'>", std::nullopt, "atom"},
      {"<rss><feed>", std::nullopt, "rss"},
      {"<rdf:RDF>", std::nullopt, "rss"},
  };
  for (const auto& each : kinds)
    EXPECT_EQ(sniff_feed_kind(each.body, each.type), each.kind) << each.body;

  // Only an address that is already the bare root has no root to fall back to; a query is enough
  // to make it differ, and a port is kept. A feed-like address is judged by its last path part, so
  // /feeds.xml counts with or without a query while /feedback does not.
  const struct {
    std::string_view address;
    bool feed_like;
    std::optional<std::string_view> root;
  } addresses[] = {
      {"https://example.com/", false, std::nullopt},
      {"https://example.com/?q=1", false, "https://example.com/"},
      {"https://example.com/FEED/", true, "https://example.com/"},
      {"https://example.com/blog/rss2", true, "https://example.com/"},
      {"https://example.com/a/index.Atom#top", true, "https://example.com/"},
      {"https://example.com:8443/feeds.xml?x=1", true, "https://example.com:8443/"},
      {"https://example.com/page.html", false, "https://example.com/"},
      {"https://example.com/feedback", false, "https://example.com/"},
  };
  for (const auto& each : addresses) {
    EXPECT_EQ(looks_like_feed_address(parsed(each.address)), each.feed_like) << each.address;
    const auto root = site_root(parsed(each.address));
    // Both sides become optional strings, so a missing root and a wrong root are told apart by one
    // comparison.
    EXPECT_EQ(root ? std::optional<std::string>(root->href()) : std::nullopt,
              each.root ? std::optional<std::string>(*each.root) : std::nullopt)
        << each.address;
  }

  // Gives an hour of a day in January 2026 as a system clock time, independent of the machine's
  // time zone.
  const auto at = [](int day, int hour) {
    return std::chrono::sys_days{std::chrono::January / day / 2026} + std::chrono::hours(hour);
  };
  // Five posts leave four gaps. They span four hours, yet the expected rate is 4 a day and not 24,
  // so a short burst is counted as if it filled a whole day.
  EXPECT_EQ(estimate_posts_per_day({at(1, 12), at(1, 13), at(1, 14), at(1, 15), at(1, 16)}), 4.0f);
  // One gap over ten days gives 0.1, and the newer post may come first.
  EXPECT_EQ(estimate_posts_per_day({at(11, 0), at(1, 0)}), 0.1f);
  // A single post has no gap to measure, so there is no estimate rather than a zero.
  EXPECT_EQ(estimate_posts_per_day({at(1, 0)}), std::nullopt);
}

// The clock value is passed into each call, so the test moves through ten minutes without waiting.
TEST(FeedDiscovery, TheCacheKeepsAPreviewForTenMinutesUnderItsAddressAndItsOwn) {
  LinkPreviewCache cache;
  const auto now = std::chrono::steady_clock::now();
  const LinkPreview preview{.url = "https://example.com/final", .is_feed = true};
  // One store makes two keys: the address asked for, with blanks and fragment removed, and the
  // address the preview itself carries.
  cache.remember("  https://example.com/asked#part ", preview, now);
  EXPECT_EQ(cache.cached("https://example.com/asked", now + std::chrono::seconds(599)), preview);
  EXPECT_EQ(cache.cached("https://example.com/final#x", now), preview);
  // The limit is exclusive: at 599 seconds the preview is still given, at exactly 600 it is not.
  EXPECT_EQ(cache.cached("https://example.com/asked", now + std::chrono::seconds(600)), std::nullopt);
  // Text that does not parse as an address is a plain miss, not an error.
  EXPECT_EQ(cache.cached("not an address", now), std::nullopt);
  // The next store drops what went stale.
  cache.remember("https://example.com/other", LinkPreview{.url = "https://example.com/other"},
                 now + std::chrono::seconds(600));
  // This asks as of one second after the first store, when the preview would still be fresh by
  // age. A miss therefore shows that the later store removed the entry and did not merely hide it.
  EXPECT_EQ(cache.cached("https://example.com/final", now + std::chrono::seconds(1)), std::nullopt);
}

// Runs the preview commands through the real dispatcher against two local servers and a fresh
// library. Members are built in the order they are declared and destroyed in reverse, so the
// directory must stay ahead of the library whose file lies in it, and the sink and states ahead of
// the app that is built from them.
class Previews : public ::testing::Test {
protected:
  testing::TempDir dir;
  std::shared_ptr<library_db::DbState> library = library_db::db_state_new(
      testing::open_fresh_library(dir / "library.db"), std::make_shared<offline::LibraryEffects>(),
      tessalytack::testing::test_runtime().make_serial());
  commands::RecordingSink sink;
  commands::States states;
  commands::App app{sink, states, tessalytack::testing::test_runtime()};
  commands::Dispatcher dispatcher{commands::command_table(), app};
  HttpServer site;
  // A second server with its own request log lets a test redirect from one server to another and
  // count each one separately.
  HttpServer other{HttpServerOptions{.address = "127.0.0.2"}};

  // The commands find the library, the settings and the preview cache through the states, so all
  // three must be registered before the first call.
  void SetUp() override {
    states.manage(library);
    // Favicon addresses are composed on this base with the domain added as a query, which is why
    // the expected metadata can spell them out in full.
    DiscoverySettings settings{.favicon_service_base = "http://127.0.0.3:9"};
    // Feeds and pages are fetched under separate limits, so both need the loopback filter before
    // either kind of request can reach the test servers.
    settings.feed_limits.address_filter = loopback;
    settings.page_limits.address_filter = loopback;
    // The settings are copied here. A change to the local variable after this line would not reach
    // the commands.
    states.manage(std::make_shared<DiscoverySettings>(settings));
    // As the program's feeds module keeps one.
    states.manage(std::make_shared<LinkPreviewCache>());
  }

  // Sends the address as the only argument. The answer holds either the result or the error object
  // in its value, and resolved tells which.
  CallAnswer call(std::string_view name, std::string url) {
    return commands::call_command(dispatcher, name, Json{{"url", std::move(url)}});
  }
  std::size_t requests() { return site.requests().size() + other.requests().size(); }
};

// The page sits behind a redirect to the other server, and its feed link is relative. Resolving it
// against the address that was asked for would name the wrong server.
TEST_F(Previews, APageGivesItsMetadataAndFeedsResolvedAgainstItsFinalAddress) {
  site.route("GET", "/moved", HttpResponse{.status = 301, .headers = {{"Location", other.url("/post")}}});
  other.route("GET", "/post",
              html(page_with_head("<meta name=description content='What it says'>"
                                  "<link rel=alternate type=application/rss+xml href=/feed.xml title=Posts>")));
  const CallAnswer answer = call("preview_link", site.url("/moved"));
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value,
            (Json{{"url", other.url("/post")},
                  {"metadata",
                   {{"title", "A page"},
                    {"description", "What it says"},
                    {"image_url", nullptr},
                    {"favicon_url", "http://127.0.0.3:9/s2/favicons?domain=127.0.0.1&sz=128"},
                    {"site_name", nullptr},
                    {"domain", "127.0.0.1"}}},
                  {"feeds", Json::array({{{"url", other.url("/feed.xml")}, {"title", "Posts"}, {"kind", "rss"}}})},
                  {"is_feed", false},
                  {"subscribed_uid", nullptr}}));
  // One request is the redirect and one the page. The feed that the page names is listed without
  // being fetched.
  EXPECT_EQ(requests(), 2u);
}

// A page without feed links leads to a second request, for the root of its site. When the page is
// that root there is nowhere further to look, so an empty list is the answer.
TEST_F(Previews, ADeepPageWithoutFeedsTakesTheHomePagesAndTheHomePageItselfAsksOnce) {
  site.route("GET", "/", html(page_with_head("<link rel=alternate type=application/atom+xml href=/atom>")));
  site.route("GET", "/deep/page", html(page_with_head("")));
  // The home page case uses the other server, so its count is not mixed with the two requests that
  // the deep page costs.
  other.route("GET", "/", html(page_with_head("")));

  const CallAnswer deep = call("preview_link", site.url("/deep/page"));
  ASSERT_TRUE(deep.resolved) << deep.value.dump();
  EXPECT_EQ(deep.value["feeds"], Json::array({{{"url", site.url("/atom")}, {"title", nullptr}, {"kind", "atom"}}}));
  // The deep page, then the home page that supplied the feed.
  EXPECT_EQ(site.requests().size(), 2u);

  const CallAnswer home = call("preview_link", other.url("/"));
  ASSERT_TRUE(home.resolved) << home.value.dump();
  EXPECT_EQ(home.value["feeds"], Json::array());
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(Previews, AShortMetaRefreshIsFollowedOnce) {
  site.route("GET", "/old", html(page_with_head("<meta http-equiv=refresh content='0; url=/new'>")));
  // Both the preview's address and its feed must come from this page, not from the one that sent
  // the visitor here.
  site.route("GET", "/new", html(page_with_head("<link rel=alternate type=application/rss+xml href=/rss>")));
  // The target /missing has no route, while this page carries a feed of its own to fall back on.
  site.route("GET", "/broken",
             html(page_with_head("<meta http-equiv=refresh content='1; url=/missing'>"
                                 "<link rel=alternate type=application/rss+xml href=/stays>")));
  const CallAnswer followed = call("preview_link", site.url("/old"));
  ASSERT_TRUE(followed.resolved) << followed.value.dump();
  EXPECT_EQ(followed.value["url"], site.url("/new"));
  EXPECT_EQ(followed.value["feeds"][0]["url"], site.url("/rss"));
  // A refresh target that cannot be read leaves the first page.
  const CallAnswer kept = call("preview_link", site.url("/broken"));
  ASSERT_TRUE(kept.resolved) << kept.value.dump();
  EXPECT_EQ(kept.value["url"], site.url("/broken"));
  EXPECT_EQ(kept.value["feeds"][0]["url"], site.url("/stays"));
}

TEST_F(Previews, AMissingFeedAddressStandsForTheHomePagesFeedAndAMissingPageFails) {
  site.route("GET", "/",
             html(page_with_head("<link rel=alternate type=application/rss+xml href=/rss.xml title=News>")));
  const CallAnswer feed = call("preview_link", site.url("/blog/feed"));
  ASSERT_TRUE(feed.resolved) << feed.value.dump();
  EXPECT_EQ(feed.value["url"], site.url("/rss.xml"));
  EXPECT_EQ(feed.value["is_feed"], true);
  // Nothing is routed at /rss.xml, so this title can only come from the title attribute of the
  // home page's link.
  EXPECT_EQ(feed.value["metadata"]["title"], "News");
  EXPECT_EQ(feed.value["metadata"]["favicon_url"], "http://127.0.0.3:9/s2/favicons?domain=127.0.0.1&sz=128");
  EXPECT_EQ(call("preview_link", site.url("/page.html")).value,
            (Json{{"code", "network"}, {"message", "The page could not be read"}, {"detail", "no_connection"}}));
}

TEST_F(Previews, AFeedDocumentIsRecognisedWhateverItsServerCallsIt) {
  // The helper labels this body text/html, so only the content can reveal that it is RSS.
  site.route("GET", "/news", html(rss("Daily News")));
  site.route("GET", "/feed.json",
             HttpResponse{.headers = {{"Content-Type", "application/json"}},
                          .body = R"({"version":"https://jsonfeed.org/version/1.1","title":"Jay","items":[]})"});
  const CallAnswer news = call("preview_link", site.url("/news"));
  ASSERT_TRUE(news.resolved) << news.value.dump();
  EXPECT_EQ(news.value["is_feed"], true);
  EXPECT_EQ(news.value["metadata"]["title"], "Daily News");
  EXPECT_EQ(news.value["metadata"]["description"], "About it");
  // A feed lists itself as its only feed, under the address it was read from.
  EXPECT_EQ(news.value["feeds"], Json::array({{{"url", site.url("/news")}, {"title", "Daily News"}, {"kind", "rss"}}}));
  const CallAnswer json = call("preview_link", site.url("/feed.json"));
  ASSERT_TRUE(json.resolved) << json.value.dump();
  EXPECT_EQ(json.value["feeds"][0]["kind"], "json");
}

// The page's preview is kept, but whether its feed is followed is read from the library on each
// call. Keeping that answer too would leave a newly followed feed shown as not followed for up to
// ten minutes.
TEST_F(Previews, ALinkSeenWithinTenMinutesIsNotAskedForAgainButItsFollowingIsLookedUp) {
  site.route("GET", "/article", html(page_with_head("<link rel=alternate type=application/rss+xml href=/f.rss>")));
  const CallAnswer first = call("preview_link", site.url("/article"));
  ASSERT_TRUE(first.resolved) << first.value.dump();
  EXPECT_EQ(first.value["subscribed_uid"], nullptr);
  // The connection lives only inside the lambda, so it is given back before the next call looks
  // into the library.
  const FeedSummary followed = [&] {
    auto connection = MUST(library->conn());
    return MUST(insert_feed(*connection, site.url("/f.rss"), std::nullopt, FeedDestination::feeds));
  }();
  // The fragment is not part of the cache key, so this finds the entry made for /article.
  const CallAnswer again = call("preview_link", site.url("/article#comments"));
  ASSERT_TRUE(again.resolved) << again.value.dump();
  EXPECT_EQ(again.value["subscribed_uid"], followed.uid);
  // Still the single request of the first call, though the second answer differs from the first.
  EXPECT_EQ(site.requests().size(), 1u);
}

// Text that is no address and an address the filter refuses give the same answer. The last case
// passes the loopback filter, so its failure comes from connecting and is reported as a network
// error.
TEST_F(Previews, ALinkThatCannotBeReachedSaysWhy) {
  const struct {
    std::string url;
    Json error;
  } cases[] = {
      {"no address",
       {{"code", "invalid_request"},
        {"message", "Pages on this computer or the local network are not requested"},
        {"detail", "unsupported_url"}}},
      {"http://192.168.0.1/",
       {{"code", "invalid_request"},
        {"message", "Pages on this computer or the local network are not requested"},
        {"detail", "unsupported_url"}}},
      {"http://127.0.0.1:1/",
       {{"code", "network"}, {"message", "The page could not be read"}, {"detail", "no_connection"}}},
  };
  for (const auto& each : cases)
    EXPECT_EQ(call("preview_link", each.url).value, each.error) << each.url;
}

TEST_F(Previews, ARedirectLoopAndAnUntrustedCertificateEachSayWhatWentWrong) {
  // The relative target points back at the same path, so every hop lands on this server and is
  // counted.
  site.route("GET", "/loop", HttpResponse{.status = 302, .headers = {{"Location", "/loop"}}});
  const testing::TestCertificates certificates = testing::make_test_certificates();
  // Signed by an authority nobody trusts: to the client it is as good as self-signed.
  HttpServer untrusted{
      HttpServerOptions{.tls_certificate = certificates.server_certificate, .tls_key = certificates.server_key}};
  untrusted.route("GET", "/", HttpResponse{.body = "<title>Secret</title>"});
  const struct {
    std::string url;
    Json error;
  } cases[] = {
      {site.url("/loop"), {{"code", "network"}, {"message", "The page redirects too many times"}}},
      {untrusted.url("/"), {{"code", "network"}, {"message", "The site's certificate is not trusted"}}},
  };
  // A feed is fetched as a refresh would, and says the same; the certificate is refused at the
  // handshake, long before the feed's 20 s time-out.
  for (const char* command : {"preview_link", "preview_feed"}) {
    // Each command starts from an empty log, otherwise the second one would also count the
    // requests of the first.
    site.clear_requests();
    for (const auto& each : cases)
      EXPECT_EQ(call(command, each.url).value, each.error) << command << " " << each.url;
    // The sixth answer is again a redirect, and there the chain ends. The server with the
    // untrusted certificate keeps its own log and adds nothing here.
    EXPECT_EQ(site.requests().size(), 6U) << command << ": the first request and five redirects";
  }
}

// Covers a preview with several posts, one with a single post, and failures that must stay
// distinguishable: a status, a block, a page that is no feed, and a scheme that is not followed.
TEST_F(Previews, AFeedPreviewTellsItsPaceAndLastPost) {
  site.route("GET", "/three",
             HttpResponse{.headers = {{"Content-Type", "application/rss+xml"}},
                          .body = rss("Three", {"Thu, 01 Jan 2026 00:00:00 GMT", "Fri, 02 Jan 2026 00:00:00 GMT",
                                                "Sat, 03 Jan 2026 00:00:00 GMT"})});
  site.route("GET", "/one", HttpResponse{.body = rss("One", {"Thu, 01 Jan 2026 08:30:00 GMT"})});
  site.route("GET", "/gone", HttpResponse{.status = 410});
  site.route("GET", "/forbidden", HttpResponse{.status = 403});
  site.route("GET", "/page", html(page_with_head("")));

  const CallAnswer three = call("preview_feed", site.url("/three"));
  ASSERT_TRUE(three.resolved) << three.value.dump();
  // Three posts a day apart make two gaps over two days, hence a pace of 1. The site address is
  // the link of the channel, not the address the feed was served from.
  EXPECT_EQ(three.value, (Json{{"title", "Three"},
                               {"site_url", "https://example.com/"},
                               {"icon_url", nullptr},
                               {"posts_per_day", 1},
                               {"last_post_at", "2026-01-03T00:00:00.000Z"}}));
  const CallAnswer one = call("preview_feed", site.url("/one"));
  // One post gives a last date but no pace.
  EXPECT_EQ(one.value["posts_per_day"], nullptr);
  EXPECT_EQ(one.value["last_post_at"], "2026-01-01T08:30:00.000Z");

  // A 410 is named by its status while a 403 is reported as blocked. A readable page that is no
  // feed is an invalid request and not a network failure, since the server did answer.
  const struct {
    std::string url;
    Json error;
  } failures[] = {
      {site.url("/gone"),
       {{"code", "network"}, {"message", "The feed could not be read (status:410)"}, {"detail", "service_failed"}}},
      {site.url("/forbidden"),
       {{"code", "network"}, {"message", "The feed could not be read (blocked)"}, {"detail", "service_failed"}}},
      {site.url("/page"), {{"code", "invalid_request"}, {"message", "Not a feed the app can read"}}},
      {"ftp://127.0.0.1/feed",
       {{"code", "invalid_request"},
        {"message", "Only HTTP and HTTPS feeds are followed"},
        {"detail", "unsupported_url"}}},
  };
  for (const auto& each : failures)
    EXPECT_EQ(call("preview_feed", each.url).value, each.error) << each.url;
  // One request each for /three, /one, /gone, /forbidden and /page.
  EXPECT_EQ(site.requests().size(), 5u); // none for the ftp address
}

} // namespace
} // namespace tessalytack::feeds
