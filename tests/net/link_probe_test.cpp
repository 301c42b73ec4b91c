/*
 * Checks links against a local HTTP server and compares the complete verdict: how the attempt
 * ended, the final address, the status and what the redirects were like. Each address goes through
 * probe(), which builds a client with short limits, a filter that also admits loopback and a
 * resolver with a fixed set of names, then waits for the callback. The server also records what it
 * was asked, which shows that refused addresses cause no request. A last table covers which
 * verdicts deserve another attempt.
 */
#include "net/link_probe.hpp"

#include "io/runtime.hpp"
#include "net/page_client.hpp"

#include "net/link_probes.hpp"
#include "support/http_server.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>

using namespace tessalytack;
using namespace std::chrono_literals;
using net::LinkProbe;
using tessalytack::testing::answered;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;

namespace {

// The servers of these tests are on loopback, which the program's own filter refuses.
bool loopback_or_public(const net::IpAddress& address) {
  return (address.is_v4 && address.bytes[0] == 127) || net::is_public_ip(address);
}

// Names of these tests only; everything else does not resolve, so nothing leaves the machine.
// "offline.test" stands for a name asked while no resolver can be reached.
std::expected<std::vector<net::IpAddress>, net::NameFailure> test_names(std::string_view host) {
  // Kept apart from an unknown name because the verdicts differ: Unanswered ends as Network,
  // Unknown as NoSite.
  if (host == "offline.test")
    return std::unexpected(net::NameFailure::Unanswered);
  // The transparent std::less<> lets find() take the string_view without building a string.
  // "empty.test" is found but has no address, which is another case than a name that is not found.
  static const std::map<std::string, std::vector<net::IpAddress>, std::less<>> names{
      {"site.test", {net::IpAddress::v4(127, 0, 0, 1)}},
      {"inside.test", {net::IpAddress::v4(10, 0, 0, 5)}},
      {"both.test", {net::IpAddress::v4(10, 0, 0, 5), net::IpAddress::v4(127, 0, 0, 1)}},
      {"empty.test", {}},
  };
  const auto found = names.find(host);
  if (found == names.end())
    return std::unexpected(net::NameFailure::Unknown);
  return found->second;
}

net::LinkCheckLimits test_limits() {
  net::LinkCheckLimits limits;
  limits.address_filter = loopback_or_public;
  // Well below the three seconds that /stall waits, so that case ends as a timeout and the test
  // stays quick.
  limits.total_timeout = 400ms;
  limits.connect_timeout = 400ms;
  return limits;
}

// Turns the callback into a plain return value. The runtime is static and shared by all probes,
// while the client is built anew for each. get() blocks until the callback has delivered, so a
// callback that never comes would hang the test. The address must parse, as the result is
// dereferenced unchecked.
LinkProbe probe(const std::string& address) {
  static io::Runtime runtime(tessalytack::testing::system_clock(),
                             {.io_threads = 1, .blocking_threads = 2, .task_threads = 1});
  const auto client = net::build_link_check_client(test_limits(), test_names);
  EXPECT_TRUE(client);
  std::promise<LinkProbe> answer;
  check_one_link(runtime, *client, *url::Url::parse(address), [&answer](LinkProbe got) { answer.set_value(got); });
  return answer.get_future().get();
}

HttpResponse redirect(unsigned status, std::string location) {
  return HttpResponse{.status = status, .headers = {{"Location", std::move(location)}}};
}

// A port nobody listens on: bound, then closed.
std::uint16_t closed_port() {
  const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(socket_fd);
  return ntohs(address.sin_port);
}

TEST(LinkProbe, FollowsRedirectsByHandAndTellsHowTheChainWent) {
  HttpServer server;
  const std::string by_name = "http://site.test:" + std::to_string(server.port());
  server.route("GET", "/ok", HttpResponse{.body = std::string(100000, 'x')});
  server.route("GET", "/301", redirect(301, "/ok"));
  server.route("GET", "/308", redirect(308, by_name + "/ok"));
  server.route("GET", "/301-302", redirect(301, "/302"));
  server.route("GET", "/302", redirect(302, "/ok"));
  // /hop1 needs six redirects to reach /hop7, one more than is followed. /five enters at /hop3 and
  // gets there with exactly five: to hop3, 4, 5, 6 and 7.
  for (int hop = 1; hop <= 6; ++hop)
    server.route("GET", "/hop" + std::to_string(hop), redirect(301, "/hop" + std::to_string(hop + 1)));
  server.route("GET", "/hop7", HttpResponse{});
  server.route("GET", "/five", redirect(301, "/hop3"));
  server.route("GET", "/to-private", redirect(301, "http://10.0.0.1/"));
  server.route("GET", "/to-inside", redirect(302, "http://inside.test/"));
  server.route("GET", "/to-ftp", redirect(302, "ftp://site.test/"));
  server.route("GET", "/no-location", HttpResponse{.status = 301});
  // The target holds raw bytes outside ASCII. Like a missing Location, it is not followed, and the
  // 301 itself becomes the answer.
  server.route("GET", "/bad-location", redirect(301, "/caf\xC3\xA9"));
  server.route("GET", "/gone", HttpResponse{.status = 404});
  server.route("GET", "/busy", HttpResponse{.status = 503});
  server.route("GET", "/stall", HttpResponse{.delay = 3s});

  // After the status come the status of the first redirect and whether the chain was permanent
  // throughout. For /301-302 that is 301 and false, because the second hop is a 302. A forbidden
  // target gives Local when asked for directly but Redirects when a redirect leads to it.
  const struct {
    std::string address;
    LinkProbe expected;
  } cases[] = {
      {server.url("/ok"), answered(server.url("/ok"), 200)},
      {server.url("/301"), answered(server.url("/ok"), 200, 301, true)},
      {server.url("/308"), answered(by_name + "/ok", 200, 308, true)},
      {server.url("/301-302"), answered(server.url("/ok"), 200, 301, false)},
      {server.url("/302"), answered(server.url("/ok"), 200, 302, false)},
      // Five redirects and the answer: six requests.
      {server.url("/five"), answered(server.url("/hop7"), 200, 301, true)},
      {server.url("/hop1"), {.kind = LinkProbe::Redirects}},
      {server.url("/to-private"), {.kind = LinkProbe::Redirects}},
      {server.url("/to-inside"), {.kind = LinkProbe::Redirects}},
      {server.url("/to-ftp"), {.kind = LinkProbe::Redirects}},
      {server.url("/no-location"), answered(server.url("/no-location"), 301)},
      {server.url("/bad-location"), answered(server.url("/bad-location"), 301)},
      {server.url("/gone"), answered(server.url("/gone"), 404)},
      {server.url("/busy"), answered(server.url("/busy"), 503)},
      {server.url("/stall"), {.kind = LinkProbe::Timeout}},
      {by_name + "/ok", answered(by_name + "/ok", 200)},
      // One public address is enough; the connection goes only there.
      {"http://both.test:" + std::to_string(server.port()) + "/ok",
       answered("http://both.test:" + std::to_string(server.port()) + "/ok", 200)},
      {"http://10.0.0.1/", {.kind = LinkProbe::Local}},
      {"http://inside.test/", {.kind = LinkProbe::Local}},
      {"ftp://site.test/", {.kind = LinkProbe::Local}},
      {"http://localhost:" + std::to_string(server.port()) + "/ok", {.kind = LinkProbe::Local}},
      {"http://nowhere.test/", {.kind = LinkProbe::NoSite}},
      {"http://empty.test/", {.kind = LinkProbe::NoSite}},
      // Unanswered, the name may well exist: the way to it failed, not the site.
      {"http://offline.test/", {.kind = LinkProbe::Network}},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", {.kind = LinkProbe::Network}},
  };
  for (const auto& each : cases)
    EXPECT_EQ(probe(each.address), each.expected) << each.address;

  // Every request is a plain GET with the browser's User-Agent, and the refused addresses were never asked for.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), std::string(net::page_user_agent));
  }
  server.clear_requests();
  (void)probe("http://localhost:" + std::to_string(server.port()) + "/ok");
  EXPECT_TRUE(server.requests().empty());
}

TEST(LinkProbe, TellsWhichAnswersAreWorthASecondTry) {
  // Worth a second try are 429, the statuses 500 to 599, and failures to find or reach the site.
  // 600 marks the upper edge. Local and Redirects are judgements on the address or its chain, so
  // they do not pass.
  const struct {
    LinkProbe probe;
    bool passing;
  } cases[] = {
      {answered("", 200), false},
      {answered("", 404), false},
      {answered("", 429), true},
      {answered("", 500), true},
      {answered("", 599), true},
      {answered("", 600), false},
      {{.kind = LinkProbe::NoSite}, true},
      {{.kind = LinkProbe::Timeout}, true},
      {{.kind = LinkProbe::Network}, true},
      {{.kind = LinkProbe::Local}, false},
      {{.kind = LinkProbe::Redirects}, false},
  };
  for (const auto& each : cases)
    EXPECT_EQ(net::is_passing_failure(each.probe), each.passing) << int(each.probe.kind) << " " << each.probe.status;
}

} // namespace
