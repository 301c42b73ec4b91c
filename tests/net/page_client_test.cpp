#include "net/page_client.hpp"

#include "io/runtime.hpp"
#include "io/transfers.hpp"
#include "net/network_guard.hpp"

#include "support/http_server.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

using namespace tessalytack;
using namespace std::chrono_literals;
using tessalytack::testing::HttpFault;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;

namespace {

// The server of these tests is on loopback, which the program's own filter refuses.
bool loopback_or_public(const net::IpAddress& address) {
  return address == net::IpAddress::v4(127, 0, 0, 1) || net::is_public_ip(address);
}

net::FetchLimits test_limits(std::uint64_t max_body_bytes = 1024) {
  net::FetchLimits limits = net::bookmark_preview_limits;
  limits.address_filter = loopback_or_public;
  limits.max_body_bytes = max_body_bytes;
  return limits;
}

url::Url parsed(const std::string& text) { return *url::Url::parse(text); }

// The page as the io threads read it, waited for here.
net::PageAnswer get(const net::FetchLimits& limits, const std::string& address, bool for_feed_links = false) {
  static io::Runtime runtime(tessalytack::testing::system_clock(),
                             {.io_threads = 1, .blocking_threads = 1, .task_threads = 1});
  const auto client = net::PageClient::build(limits);
  EXPECT_TRUE(client);
  std::promise<net::PageAnswer> answer;
  auto done = [&answer](net::PageAnswer read) { answer.set_value(std::move(read)); };
  if (for_feed_links)
    client->read_feed_links_page(runtime.transfers(), parsed(address), std::move(done));
  else
    client->read_page(runtime.transfers(), parsed(address), std::move(done));
  return answer.get_future().get();
}

// Answers one request with an HTML body that never ends, counting what it could hand to the
// connection before the client let go; it gives up by itself after 256 MiB or a stalled send.
class EndlessPage {
public:
  EndlessPage() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessPage() { finish(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless"; }
  // Waits until the client let go, then the bytes sent.
  std::uint64_t sent() {
    finish();
    return sent_;
  }

  static constexpr std::uint64_t give_up_after = 256ULL << 20;

private:
  void finish() {
    if (listener_ >= 0) {
      ::shutdown(listener_, SHUT_RDWR);
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    if (listener_ >= 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  void serve() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return;
    }
    const timeval stall{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
    (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
    std::string block;
    while (block.size() < 65536) {
      block += "<p>more and more</p>\n";
    }
    while (sent_ < give_up_after) {
      const ssize_t put = ::send(client, block.data(), block.size(), MSG_NOSIGNAL);
      if (put <= 0) {
        break;
      }
      sent_ += static_cast<std::uint64_t>(put);
    }
    ::close(client);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::uint64_t sent_ = 0;
};

TEST(PageClient, AnEndlessPageIsReadToTheCapAndNoFurther) {
  EndlessPage server;
  net::FetchLimits limits = net::reader_offline_limits;
  limits.address_filter = loopback_or_public;
  const std::uint64_t cap = limits.max_body_bytes;
  const auto response = get(limits, server.url());
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->truncated);
  EXPECT_EQ(response->body.size(), cap);
  // What the page holds: the cap itself, not the string's doubling past it.
  EXPECT_LE(response->body.capacity(), cap + 64 * 1024);
  // The connection was let go at the cap: what the server got out beyond it sat in the socket
  // buffers of the two ends.
  const std::uint64_t sent = server.sent();
  EXPECT_LT(sent, EndlessPage::give_up_after);
  EXPECT_LE(sent, cap + (32ULL << 20));
}

TEST(PageClient, ReadsTheBodyOnlyOfSuccessfulHtmlAnswers) {
  HttpServer server;
  server.route("GET", "/untyped", HttpResponse{.body = "<p>hi</p>"});
  server.route("GET", "/html",
               HttpResponse{.headers = {{"Content-Type", "  TEXT/HTML; charset=utf-8"}}, .body = "<p>"});
  server.route("GET", "/htm", HttpResponse{.headers = {{"Content-Type", "text/htm"}}, .body = "<p>"});
  server.route("GET", "/png", HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = "\x89PNG"});
  server.route("GET", "/gone", HttpResponse{.status = 404, .body = "<p>not here</p>"});
  server.route("GET", "/odd-type", HttpResponse{.headers = {{"Content-Type", "text/html\x01"}}, .body = "<p>"});
  const struct {
    std::string path;
    std::uint16_t status;
    bool is_html;
    std::string body;
  } cases[] = {
      {"/untyped", 200, true, "<p>hi</p>"},
      {"/html", 200, true, "<p>"},
      {"/htm", 200, false, ""},
      {"/png", 200, false, ""},
      {"/gone", 404, true, ""},
      {"/odd-type", 200, true, "<p>"},
  };
  for (const auto& each : cases) {
    const auto response = get(test_limits(), server.url(each.path));
    ASSERT_TRUE(response) << each.path;
    EXPECT_EQ(response->status, each.status) << each.path;
    EXPECT_EQ(response->is_html, each.is_html) << each.path;
    EXPECT_EQ(response->body, each.body) << each.path;
    EXPECT_FALSE(response->truncated);
  }
  const auto typed = get(test_limits(), server.url("/html"));
  EXPECT_EQ(typed->content_type, "TEXT/HTML; charset=utf-8");
  EXPECT_EQ(get(test_limits(), server.url("/odd-type"))->content_type, std::nullopt);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().front().header("User-Agent"), std::string(net::page_user_agent));
}

TEST(PageClient, CutsTheBodyAtTheCapAndKeepsWhatArrivedBeforeABreak) {
  HttpServer server;
  server.route("GET", "/exact", HttpResponse{.body = std::string(1024, 'a')});
  server.route("GET", "/over", HttpResponse{.body = std::string(1025, 'b')});
  server.route("GET", "/chunked-over",
               HttpResponse{.chunks = {std::string(1000, 'c'), std::string(1000, 'd'), std::string(1000, 'e')}});
  server.route("GET", "/reset", HttpResponse{.body = std::string(20, 'r'), .fault = HttpFault::ResetMidBody});
  server.route("GET", "/dropped", HttpResponse{.fault = HttpFault::DropConnection});

  const auto exact = get(test_limits(), server.url("/exact"));
  EXPECT_EQ(exact->body.size(), 1024U);
  EXPECT_FALSE(exact->truncated);
  const auto over = get(test_limits(), server.url("/over"));
  EXPECT_EQ(over->body, std::string(1024, 'b'));
  EXPECT_TRUE(over->truncated);
  const auto chunked = get(test_limits(), server.url("/chunked-over"));
  EXPECT_EQ(chunked->body, std::string(1000, 'c') + std::string(24, 'd'));
  EXPECT_TRUE(chunked->truncated);
  const auto reset = get(test_limits(), server.url("/reset"));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->body, std::string(10, 'r'));
  EXPECT_FALSE(reset->truncated);
  EXPECT_EQ(get(test_limits(), server.url("/dropped")).error(), net::FetchFailure::Failed);
}

TEST(PageClient, FeedDiscoveryReadsAPageUpToItsHeadAndFeedDocumentsWhole) {
  HttpServer server;
  const auto slow = std::chrono::milliseconds(40);
  // The marker arrives split across two chunks, and in capitals; the rest is never read.
  server.route("GET", "/page",
               HttpResponse{.chunks = {"<html><head><title>t</title></HE", "AD><body>", std::string(900, 'x')},
                            .chunk_delay = slow});
  server.route("GET", "/body-first",
               HttpResponse{.chunks = {"<title>t</title><BODY class=a>", std::string(900, 'y')}, .chunk_delay = slow});
  server.route("GET", "/no-head-end", HttpResponse{.chunks = {std::string(1000, 'z'), std::string(1000, 'z')}});
  server.route("GET", "/atom",
               HttpResponse{.headers = {{"Content-Type", "application/atom+xml; charset=utf-8"}},
                            .body = "<feed>" + std::string(900, 'f') + "</feed>"});
  server.route("GET", "/json", HttpResponse{.headers = {{"Content-Type", "application/feed+json"}}, .body = "{}"});
  server.route("GET", "/octets",
               HttpResponse{.headers = {{"Content-Type", "application/octet-stream"}}, .body = "<rss/>"});
  const struct {
    std::string path;
    std::string body;
    bool truncated;
  } cases[] = {
      {"/page", "<html><head><title>t</title></HEAD><body>", false},
      {"/body-first", "<title>t</title><BODY class=a>", false},
      {"/no-head-end", std::string(1024, 'z'), true},
      {"/atom", "<feed>" + std::string(900, 'f') + "</feed>", false},
      {"/json", "{}", false},
      {"/octets", "", false},
  };
  for (const auto& each : cases) {
    const auto response = get(test_limits(), server.url(each.path), true);
    ASSERT_TRUE(response) << each.path;
    EXPECT_EQ(response->body, each.body) << each.path;
    EXPECT_EQ(response->truncated, each.truncated) << each.path;
  }
  // The page client of previews keeps to HTML.
  EXPECT_EQ(get(test_limits(), server.url("/atom"))->body, "");

  const struct {
    std::optional<std::string> type;
    bool data;
  } types[] = {{"application/rss+xml", true},
               {" Text/XML ; charset=x", true},
               {"application/feed+json", true},
               {"application/json", true},
               {"text/html", false},
               {"application/xmlish", false},
               {"", false},
               {std::nullopt, false}};
  for (const auto& each : types)
    EXPECT_EQ(net::is_xml_or_json_type(each.type), each.data) << each.type.value_or("(none)");
  EXPECT_TRUE(net::has_head_end("<p></hEaD>"));
  EXPECT_FALSE(net::has_head_end("<header></headline>"));
}

TEST(PageClient, FollowsRedirectsHopByHopThroughTheGuard) {
  HttpServer server;
  for (int hop = 1; hop <= 6; ++hop)
    server.route("GET", "/r" + std::to_string(hop),
                 HttpResponse{.status = 302, .headers = {{"Location", "/r" + std::to_string(hop + 1)}}});
  server.route("GET", "/r6", HttpResponse{.body = "<title>end</title>"});
  server.route("GET", "/r7", HttpResponse{.body = "<title>too far</title>"});
  server.route("GET", "/to-private", HttpResponse{.status = 301, .headers = {{"Location", "http://10.0.0.1/"}}});
  server.route("GET", "/to-file", HttpResponse{.status = 307, .headers = {{"Location", "file:///etc/passwd"}}});

  // Five redirects are followed to the end; the final address is the one answered.
  const auto five = get(test_limits(), server.url("/r1"));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->body, "<title>end</title>");
  EXPECT_EQ(five->url.href(), server.url("/r6"));
  server.route("GET", "/r6", HttpResponse{.status = 302, .headers = {{"Location", "/r7"}}});
  EXPECT_EQ(get(test_limits(), server.url("/r1")).error(), net::FetchFailure::Failed);

  server.clear_requests();
  EXPECT_EQ(get(test_limits(), server.url("/to-private")).error(), net::FetchFailure::Refused);
  EXPECT_EQ(get(test_limits(), server.url("/to-file")).error(), net::FetchFailure::Refused);
  EXPECT_EQ(server.requests().size(), 2U);
}

TEST(PageClient, AFailureNamesTheRequestItHappenedAt) {
  HttpServer server;
  server.route("GET", "/to-private",
               HttpResponse{.status = 302, .headers = {{"Location", "http://10.0.0.1/inside?page=2#part"}}});
  net::FetchLimits limits = test_limits();

  // The redirect's target, not the address asked for.
  const auto redirected = get(limits, server.url("/to-private"));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().address, "http://10.0.0.1/inside?page=2");
  EXPECT_EQ(redirected.error().diagnostic(), "http://10.0.0.1/inside?page=2: refused");
  // A user name and password in a link stay out of every report.
  const auto with_login = get(limits, "http://reader:s%40cret@10.0.0.1/feed");
  ASSERT_FALSE(with_login);
  EXPECT_EQ(with_login.error().address, "http://10.0.0.1/feed");
}

TEST(PageClient, TheProgramsOwnFilterRefusesLoopbackBeforeAnythingIsSent) {
  HttpServer server;
  server.route("GET", "/", HttpResponse{.body = "<p>"});
  net::FetchLimits limits = test_limits();
  limits.address_filter = net::is_public_ip;
  EXPECT_EQ(get(limits, server.url("/")).error(), net::FetchFailure::Refused);
  EXPECT_EQ(get(limits, "http://localhost:" + std::to_string(server.port()) + "/").error(), net::FetchFailure::Refused);
  EXPECT_TRUE(server.requests().empty());
}

TEST(PageClient, ANameThatResolvesOnlyToLocalAddressesIsRefusedAtConnect) {
  // The machine's own name passes the name test but resolves to this machine.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const auto local = net::lookup_public_host(name, [](const net::IpAddress& a) { return !net::is_public_ip(a); });
  const auto public_ = net::lookup_public_host(name, net::is_public_ip);
  if (!local || public_)
    GTEST_SKIP() << "the host name " << name << " does not resolve to local addresses only";
  HttpServer server;
  server.route("GET", "/", HttpResponse{.body = "<p>"});
  net::FetchLimits limits = test_limits();
  limits.address_filter = net::is_public_ip;
  EXPECT_EQ(get(limits, "http://" + std::string(name) + ":" + std::to_string(server.port()) + "/").error(),
            net::FetchFailure::Refused);
  EXPECT_TRUE(server.requests().empty());
}

TEST(PageClient, ASlowAnswerTimesOut) {
  HttpServer server;
  server.route("GET", "/slow", HttpResponse{.body = "<p>", .delay = 3s});
  net::FetchLimits limits = test_limits();
  limits.total_timeout = 300ms;
  const auto slow = get(limits, server.url("/slow"));
  EXPECT_EQ(slow.error(), net::FetchFailure::Timeout);
  EXPECT_EQ(slow.error().diagnostic(), server.url("/slow") + ": timed out");
}

} // namespace
