#include "offline/reader_fetch.hpp"

#include "net/network_guard.hpp"
#include "records/json_document.hpp"

#include "support/http_server.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <string>

using namespace tessalytack;
using namespace std::chrono_literals;
using tessalytack::testing::HttpFault;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;

namespace {

// Only the tests' own server address passes; 127.0.0.2 stands for a private address.
bool first_loopback_only(const net::IpAddress& address) { return address == net::IpAddress::v4(127, 0, 0, 1); }

// Copies the production limits and replaces the filter alone, so the body cap the tests meet is
// the real one.
net::FetchLimits loopback_limits() {
  net::FetchLimits limits = net::reader_offline_limits;
  limits.address_filter = first_loopback_only;
  return limits;
}

// Reads the kind from the JSON form, which works whatever alternative the outcome holds; std::get
// would throw on another one.
std::string kind_of(const records::ReaderPageOutcome& outcome) {
  return records::to_json(outcome).at("kind").get<std::string>();
}

records::ReaderPageOutcome read(const std::string& address, const net::FetchLimits& limits = loopback_limits()) {
  return offline::fetch_reader_page(tessalytack::testing::test_runtime(), address, limits);
}

TEST(ReaderFetch, AnswersEachKindOfOutcome) {
  HttpServer server;
  HttpServer private_server({.address = "127.0.0.2"});
  private_server.route("GET", "/", HttpResponse{.body = "<p>private</p>"});
  // The byte E9 is "é" in windows-1252, while the expected JSON holds it as UTF-8, so this route
  // also proves the conversion by the declared charset.
  server.route(
      "GET", "/page",
      HttpResponse{.headers = {{"Content-Type", "text/html; charset=windows-1252"}}, .body = "<p>caf\xe9</p>"});
  server.route("GET", "/gone", HttpResponse{.status = 410, .body = "<p>gone</p>"});
  server.route("GET", "/text", HttpResponse{.headers = {{"Content-Type", "text/plain"}}, .body = "plain"});
  server.route("GET", "/pdf", HttpResponse{.headers = {{"Content-Type", "application/pdf"}}, .body = "%PDF-1.4"});
  // The first address passes the filter and only the redirect's target fails it, so the filter has
  // to be applied to each hop.
  server.route("GET", "/to-private", HttpResponse{.status = 302, .headers = {{"Location", private_server.url("/")}}});
  server.route("GET", "/slow", HttpResponse{.body = "<p>", .delay = 3s});
  // 300 ms against a delay of 3 s: the total timeout ends the request long before the answer
  // comes.
  net::FetchLimits short_wait = loopback_limits();
  short_wait.total_timeout = 300ms;

  struct Case {
    std::string address;
    std::string expected;
  };
  // The dumped text is compared as a whole, so a renamed, added or reordered key fails a case too.
  const Case cases[] = {
      {server.url("/page"), R"({"kind":"page","url":")" + server.url("/page") +
                                R"(","status":200,"charset":"windows-1252","html":"<p>café</p>","truncated":false})"},
      {server.url("/gone"), R"({"kind":"status","url":")" + server.url("/gone") + R"(","status":410})"},
      {server.url("/text"),
       R"({"kind":"not_html","url":")" + server.url("/text") + R"(","content_type":"text/plain"})"},
      {server.url("/pdf"),
       R"({"kind":"not_html","url":")" + server.url("/pdf") + R"(","content_type":"application/pdf"})"},
      {server.url("/to-private"), R"({"kind":"refused"})"},
      {private_server.url("/"), R"({"kind":"refused"})"},
      {"not an address", R"({"kind":"failed"})"},
      {"/relative/only", R"({"kind":"failed"})"},
      // Nothing listens on the discard port.
      {"http://127.0.0.1:9/", R"({"kind":"failed"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(records::to_json(read(c.address)).dump(), c.expected) << c.address;
  EXPECT_EQ(records::to_json(read(server.url("/slow"), short_wait)).dump(), R"({"kind":"timeout"})");
  // Covers both the direct address and the redirect: a refusal comes before a request is sent, not
  // after its answer.
  EXPECT_TRUE(private_server.requests().empty());
}

TEST(ReaderFetch, AnIncompleteBodyIsMarkedTruncated) {
  HttpServer server;
  // The cap is inclusive: a body of exactly this size is whole, and one byte more is cut to the
  // cap and marked.
  const std::size_t cap = net::reader_offline_limits.max_body_bytes;
  server.route("GET", "/exact", HttpResponse{.body = std::string(cap, 'a')});
  server.route("GET", "/over", HttpResponse{.body = std::string(cap + 1, 'b')});
  // The connection breaks after half the body: what came is shown, but never as the whole page.
  server.route("GET", "/broken", HttpResponse{.body = std::string(64 * 1024, 'c'), .fault = HttpFault::ResetMidBody});

  const auto exact = std::get<records::ReaderPageHtml>(read(server.url("/exact")));
  EXPECT_EQ(exact.html.size(), cap);
  EXPECT_FALSE(exact.truncated);
  const auto over = std::get<records::ReaderPageHtml>(read(server.url("/over")));
  EXPECT_EQ(over.html, std::string(cap, 'b'));
  EXPECT_TRUE(over.truncated);
  const auto broken = read(server.url("/broken"));
  // Asserted first because the std::get calls below throw if the outcome is no page.
  ASSERT_EQ(kind_of(broken), "page");
  EXPECT_LT(std::get<records::ReaderPageHtml>(broken).html.size(), 64u * 1024);
  EXPECT_TRUE(std::get<records::ReaderPageHtml>(broken).truncated);
}

TEST(ReaderFetch, FollowsOneMetaRefresh) {
  HttpServer server;
  HttpServer private_server({.address = "127.0.0.2"});
  server.route("GET", "/later",
               HttpResponse{.body = R"(<meta http-equiv="refresh" content="3; url=/target"><p>first</p>)"});
  server.route("GET", "/target", HttpResponse{.body = "<p>target</p>"});
  // Points at itself, so following refreshes without a bound would never end; the expected answer
  // is the page's own content.
  server.route("GET", "/self", HttpResponse{.body = R"(<meta http-equiv="refresh" content="0; url=/self"><p>me</p>)"});
  server.route("GET", "/to-missing", HttpResponse{.body = R"(<meta http-equiv="refresh" content="0; url=/missing">)"});
  server.route(
      "GET", "/to-private",
      HttpResponse{.body = R"(<meta http-equiv="refresh" content="0; url=)" + private_server.url("/") + R"(">)"});

  // The outcome carries the address and content of the refresh's target, not of the page asked
  // for, and the delay of 3 in the tag does not prevent the step.
  const auto later = std::get<records::ReaderPageHtml>(read(server.url("/later")));
  EXPECT_EQ(later.url, server.url("/target"));
  EXPECT_EQ(later.html, "<p>target</p>");
  EXPECT_THAT(std::get<records::ReaderPageHtml>(read(server.url("/self"))).html, ::testing::HasSubstr("<p>me</p>"));
  EXPECT_EQ(records::to_json(read(server.url("/to-missing"))).dump(),
            R"({"kind":"status","url":")" + server.url("/missing") + R"(","status":404})");
  // An address taken from the page's markup passes the same filter as a redirect's.
  EXPECT_EQ(kind_of(read(server.url("/to-private"))), "refused");
  EXPECT_TRUE(private_server.requests().empty());
}

TEST(ReaderFetch, ThePublicFilterRefusesLoopbackWithoutSending) {
  HttpServer server;
  server.route("GET", "/", HttpResponse{.body = "<p>"});
  // No limits are passed here, so the default filter judges the loopback address.
  EXPECT_EQ(kind_of(offline::fetch_reader_page(tessalytack::testing::test_runtime(), server.url("/"))), "refused");
  EXPECT_TRUE(server.requests().empty());
}

} // namespace
