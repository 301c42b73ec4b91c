// The two request policies against servers on 127.0.0.1: the build's own services over TLS (their
// host, no secret in an address or a failure's text, bodies of every status, cancellation) and the
// public web (the guard before the request, bodies of 2xx answers only and up to the cap, no
// redirect followed).
#include "net/public_web.hpp"
#include "net/service.hpp"

#include "io/runtime.hpp"
#include "support/http_server.hpp"
#include "support/test_certificates.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::net {
namespace {

using testing::HttpResponse;

const testing::TestCertificates& certificates() {
  static const testing::TestCertificates made = testing::make_test_certificates();
  return made;
}

io::Transfers& transfers() { return testing::test_runtime().transfers(); }

class ServiceRequest : public ::testing::Test {
protected:
  Service service() const {
    return {.host = server_.url(""), .total_timeout = std::chrono::seconds(5), .authority = certificates().authority};
  }

  testing::HttpServer server_{testing::HttpServerOptions{.tls_certificate = certificates().server_certificate,
                                                         .tls_key = certificates().server_key}};
};

TEST_F(ServiceRequest, RefusesAnAddressOffItsHostOrWithAUserBeforeAnyRequest) {
  const std::string port = std::to_string(server_.port());
  const struct {
    std::string address;
    const char* text;
  } cases[] = {
      {"https://user:secret@127.0.0.1:" + port + "/x", "the address carries a user name or password"},
      {"https://:secret@127.0.0.1:" + port + "/x", "the address carries a user name or password"},
      {"https://127.0.0.2:" + port + "/x", "the address is not on the service's host"},
      {"https://127.0.0.1:1/x", "the address is not on the service's host"},
      {"http://127.0.0.1:" + port + "/x", "the address is not on the service's host"},
      {"not an address", "the address is not a valid URL"},
  };
  for (const auto& c : cases) {
    const Answer answer = send_and_wait(transfers(), service(), {.address = c.address});
    ASSERT_FALSE(answer) << c.address;
    EXPECT_EQ(answer.error(), FetchFailure::Refused) << c.address;
    EXPECT_EQ(answer.error().text, c.text) << c.address;
    EXPECT_EQ(answer.error().text.find("secret"), std::string::npos);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ServiceRequest, PostsItsBodyAndAnswersTheBodyOfEveryStatus) {
  server_.route("POST", "/post", HttpResponse{.status = 400, .body = R"({"field":"email"})"});
  server_.route("GET", "/get", HttpResponse{.status = 503, .body = "later"});
  const Answer posted = send_and_wait(transfers(), service(),
                                      {.address = server_.url("/post"),
                                       .post_body = "{\"a\":1}",
                                       .content_type = "application/json",
                                       .headers = {"X-Asked: yes"}});
  ASSERT_TRUE(posted) << posted.error().text;
  EXPECT_EQ(posted->status, 400);
  EXPECT_EQ(posted->body, R"({"field":"email"})");
  const Answer got = send_and_wait(transfers(), service(), {.address = server_.url("/get")});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->body, "later");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-Asked"), "yes");
  EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
}

TEST_F(ServiceRequest, AFailureSaysWhyWithoutTheAddress) {
  Service closed = service();
  closed.host = "https://127.0.0.1:9";
  const Answer answer =
      send_and_wait(transfers(), closed, {.address = "https://127.0.0.1:9/private/path?token=abcdef"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), FetchFailure::Failed);
  EXPECT_TRUE(answer.error().while_connecting);
  EXPECT_FALSE(answer.error().proxy_tunnel);
  EXPECT_FALSE(answer.error().text.empty());
  for (const char* secret : {"private", "token", "abcdef"})
    EXPECT_EQ(answer.error().text.find(secret), std::string::npos) << answer.error().text;
}

TEST_F(ServiceRequest, ACancelledRequestEndsBeforeItsStartOrWhileItRuns) {
  const Answer before =
      send_and_wait(transfers(), service(), {.address = server_.url("/x"), .cancelled = [] { return true; }});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), FetchFailure::Cancelled);
  EXPECT_EQ(before.error().text, "cancelled");
  EXPECT_TRUE(server_.requests().empty());

  server_.route("GET", "/slow",
                HttpResponse{.chunks = {"first", "second", "third"}, .chunk_delay = std::chrono::milliseconds(300)});
  std::atomic<bool> stop{false};
  std::vector<std::size_t> lengths;
  const Answer during =
      send_and_wait(transfers(), service(),
                    {.address = server_.url("/slow"),
                     .on_chunk =
                         [&](std::size_t length, std::uint64_t received, std::optional<std::uint64_t> total) {
                           lengths.push_back(length);
                           EXPECT_EQ(received, 5U);
                           EXPECT_EQ(total, std::nullopt) << "a chunked body announces no length";
                           stop = true;
                         },
                     .cancelled = [&stop] { return stop.load(); }});
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), FetchFailure::Cancelled);
  EXPECT_THAT(lengths, ::testing::ElementsAre(5U));
}

TEST_F(ServiceRequest, TheAnswerAlsoComesToACallbackWithoutAWait) {
  server_.route("GET", "/x", HttpResponse{.status = 200, .body = "hello"});
  std::promise<std::pair<std::thread::id, Answer>> answered;
  auto arrived = answered.get_future();
  send(transfers(), service(), {.address = server_.url("/x")}, [&answered](Answer answer) {
    answered.set_value({std::this_thread::get_id(), std::move(answer)});
  });
  auto [thread, answer] = arrived.get();
  EXPECT_NE(thread, std::this_thread::get_id()) << "answered on an io thread";
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "hello");
}

bool loopback(const IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

Answer send_public(const PublicWeb& web, Request request) {
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  send(transfers(), web, std::move(request), [&answered](Answer got) { answered.set_value(std::move(got)); });
  return answer.get();
}

class PublicWebRequest : public ::testing::Test {
protected:
  PublicWeb web_{.limits = {.max_body_bytes = 16,
                            .max_redirects = 5,
                            .address_filter = loopback,
                            .connect_timeout = std::chrono::seconds(2),
                            .total_timeout = std::chrono::seconds(5)},
                 .user_agent = "Tester/1"};
  testing::HttpServer server_;
};

TEST_F(PublicWebRequest, KeepsTheBodyOfASuccessUpToTheCapOnly) {
  server_.route("GET", "/page", HttpResponse{.body = "a short body"});
  server_.route("GET", "/announced", HttpResponse{.body = "a body longer than sixteen bytes"});
  server_.route("GET", "/grows", HttpResponse{.chunks = {"0123456789", "0123456789"}});
  server_.route("GET", "/missing", HttpResponse{.status = 404, .body = "not here"});

  std::vector<std::optional<std::uint64_t>> heads;
  std::vector<std::uint64_t> received;
  const Answer page =
      send_public(web_, {.address = server_.url("/page"),
                         .headers = {"Accept: text/plain"},
                         .on_headers = [&](std::optional<std::uint64_t> total) { heads.push_back(total); },
                         .on_chunk = [&](std::size_t, std::uint64_t so_far,
                                         std::optional<std::uint64_t>) { received.push_back(so_far); }});
  ASSERT_TRUE(page) << page.error().diagnostic();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "a short body");
  EXPECT_FALSE(page->too_long);
  EXPECT_THAT(heads, ::testing::ElementsAre(std::optional<std::uint64_t>(12)));
  EXPECT_THAT(received, ::testing::ElementsAre(12U));

  for (const char* path : {"/announced", "/grows"}) {
    const Answer long_one = send_public(web_, {.address = server_.url(path)});
    ASSERT_TRUE(long_one) << path;
    EXPECT_TRUE(long_one->too_long) << path;
    EXPECT_EQ(long_one->body, "") << path;
  }
  const Answer missing = send_public(web_, {.address = server_.url("/missing")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "") << "the body of an error answer is not read";

  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Accept"), "text/plain");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tester/1");
}

TEST_F(PublicWebRequest, ARedirectIsAnsweredNotFollowed) {
  server_.route("GET", "/moved", HttpResponse{.status = 301, .headers = {{"Location", " /there "}}, .body = "gone"});
  const Answer moved = send_public(web_, {.address = server_.url("/moved")});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->location, "/there");
  EXPECT_EQ(moved->body, "");
  EXPECT_EQ(server_.requests().size(), 1U);
}

TEST_F(PublicWebRequest, TheGuardRefusesLocalAddressesBeforeAnyRequest) {
  PublicWeb guarded = web_;
  guarded.limits.address_filter = is_public_ip;
  for (const std::string& address : {server_.url("/page"), std::string("http://localhost:9/"),
                                     std::string("ftp://192.0.2.1/"), std::string("no address")}) {
    const Answer answer = send_public(guarded, {.address = address});
    ASSERT_FALSE(answer) << address;
    EXPECT_EQ(answer.error(), FetchFailure::Refused) << address;
  }
  EXPECT_TRUE(server_.requests().empty());
}

} // namespace
} // namespace tessalytack::net
