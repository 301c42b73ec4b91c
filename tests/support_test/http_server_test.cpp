/*
 * Tests the HTTP test server from outside, with libcurl as the client and, in the last test, raw
 * sockets. Each test registers routes on its own server, sends requests through `fetch`, and
 * compares the curl result code, status, headers and body with what the route promised. The
 * server's record of received requests serves as a second view of the same traffic. Curl handles
 * decide connection reuse: transfers on one handle can share a connection, while the overload
 * without a handle starts afresh each time.
 */
#include "support/http_server.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using tessalytack::testing::HttpFault;
using tessalytack::testing::HttpRequest;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;
using ::testing::HasSubstr;

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Request {
  std::string method = "GET";
  std::string body{};
  std::vector<std::string> headers{};
  long timeout_ms = 10'000;
  bool follow = false;
};

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers; // lower-cased, as received
  std::string body;
  // Connections opened for this transfer alone, so 0 means that an earlier one was reused.
  long new_connections = 0;
};

// Serves as both body and header callback. Curl aborts the transfer when the returned count
// differs from what it offered, so the full product must come back.
std::size_t append(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// One transfer on `curl`, which keeps its connections between calls.
Fetched fetch(CURL* curl, const std::string& url, const Request& request = {}) {
  Fetched fetched;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // `curl_slist_append` returns the head of the extended list, usually the same pointer it was
  // given. Ownership is released for the call, because a plain `reset` would free the list that
  // was just extended.
  for (const std::string& header : request.headers)
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  // Clears the options of the previous transfer but keeps open connections. Without it, a DELETE
  // without a body would still carry the body pointer of the PUT before it.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty()) {
    // Curl doesn't copy these bytes, so `request` must stay alive until the transfer ends. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetched.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &fetched.headers);
  // The two queries below run even after a failure: a transfer that breaks in mid-body still has a
  // status, and one that got no response leaves it at 0.
  fetched.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &fetched.new_connections);
  // Lower-cases values as well as names, so expectations must be written in lower case throughout.
  // The `unsigned char` parameter keeps bytes above 127 valid for `tolower`.
  std::ranges::transform(fetched.headers, fetched.headers.begin(), [](unsigned char c) { return std::tolower(c); });
  return fetched;
}

Fetched fetch(const std::string& url, const Request& request = {}) {
  Curl curl(curl_easy_init());
  return fetch(curl.get(), url, request);
}

// Puts the body's size in the answer rather than the body, so a large upload is checked with a
// short string: a 7-byte "payload" ends the answer in " 7".
HttpResponse echo(const HttpRequest& request) {
  return {.body = request.method + " " + request.target + " " + std::to_string(request.body.size())};
}

} // namespace

TEST(HttpServer, AnswersRoutesOverOneKeptConnectionAndRecordsRequests) {
  HttpServer server;
  server.route(
      "GET", "/feed",
      HttpResponse{.headers = {{"Content-Type", "application/rss+xml"}, {"ETag", "\"v1\""}}, .body = "<rss/>"});
  // Both patterns match "/lists/special", and the wildcard is registered first. The case below
  // expects "special", so the exact path must win whatever the order.
  server.route("GET", "/lists/*", HttpResponse{.body = "any list"});
  server.route("GET", "/lists/special", HttpResponse{.body = "special"});
  server.route("*", "/echo/*", echo);
  // Limited to DELETE, so a GET of the same "/anything" has no route and gets 404.
  server.route("DELETE", "/*", echo);
  // Curl follows this one, so its case expects the status and body of "/feed".
  server.route("GET", "/old", HttpResponse{.status = 301, .headers = {{"Location", "/feed"}}});

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    long status;
    std::string answer;
  };
  // 2 << 20 is 2097152, the size expected in the PUT answer.
  const std::string large(2 << 20, 'x'); // big enough for curl to ask "Expect: 100-continue"
  const Case cases[] = {
      {"GET", "/feed", "", 200, "<rss/>"},
      {"GET", "/lists/a.txt?x=1", "", 200, "any list"},
      {"GET", "/lists/special", "", 200, "special"},
      {"POST", "/echo/upload?part=1", "payload", 200, "POST /echo/upload?part=1 7"},
      {"PUT", "/echo/big", large, 200, "PUT /echo/big 2097152"},
      {"DELETE", "/anything", "", 200, "DELETE /anything 0"},
      {"GET", "/anything", "", 404, "not routed\n"},
      {"GET", "/old", "", 200, "<rss/>"},
  };
  Curl curl(curl_easy_init());
  long connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Fetched got = fetch(curl.get(), server.url(c.target),
                        {.method = c.method, .body = c.body, .headers = {"X-Probe: " + c.target}, .follow = true});
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
    connections += got.new_connections;
  }
  // The first case opens the connection and the others must add 0, including the 404 and the
  // redirect. One early close by the server would raise the sum to 2.
  EXPECT_EQ(connections, 1);

  Fetched feed = fetch(server.url("/feed"));
  EXPECT_THAT(feed.headers, HasSubstr("content-type: application/rss+xml\r\n"));
  EXPECT_THAT(feed.headers, HasSubstr("etag: \"v1\"\r\n"));

  const std::vector<HttpRequest> requests = server.requests();
  // Eight cases give ten requests: index 7 is "/old", 8 is the "/feed" that curl was redirected
  // to, and 9 is the separate fetch.
  ASSERT_EQ(requests.size(), std::size(cases) + 2); // the redirect adds one, and the last fetch
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].target, "/echo/upload?part=1");
  EXPECT_EQ(requests[3].path(), "/echo/upload");
  EXPECT_EQ(requests[3].body, "payload");
  // Sent as "X-Probe", so the lookup must ignore case.
  EXPECT_EQ(requests[3].header("x-probe"), "/echo/upload?part=1");
  EXPECT_EQ(requests[4].body, large);
  EXPECT_EQ(requests[8].target, "/feed");

  // Registering the same method and path again replaces the answer while the server is running.
  server.route("GET", "/feed", HttpResponse{.body = "v2"});
  EXPECT_EQ(fetch(server.url("/feed")).body, "v2");
}

TEST(HttpServer, SendsChunkedBody) {
  HttpServer server;
  server.route("GET", "/list", HttpResponse{.chunks = {"one\n", "two\n", "three\n"}, .chunk_delay = 20ms});
  Fetched got = fetch(server.url("/list"));
  ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
  EXPECT_THAT(got.headers, HasSubstr("transfer-encoding: chunked\r\n"));
  // A chunked answer has no length up front, so the two headers must not appear together.
  EXPECT_THAT(got.headers, ::testing::Not(HasSubstr("content-length")));
  EXPECT_EQ(got.body, "one\ntwo\nthree\n");
}

TEST(HttpServer, DelayedAnswerOutlastsShorterClientTimeout) {
  HttpServer server;
  server.route("GET", "/slow", HttpResponse{.body = "late", .delay = 400ms});
  struct Case {
    long timeout_ms;
    // The 400 ms delay lies between the two timeouts. The second case also shows that the server
    // still answers after a client has given up.
    CURLcode code;
  } const cases[] = {{100, CURLE_OPERATION_TIMEDOUT}, {10'000, CURLE_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    Fetched got = fetch(server.url("/slow"), {.timeout_ms = c.timeout_ms});
    EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.body, c.code == CURLE_OK ? "late" : "");
  }
}

TEST(HttpServer, BrokenAnswersAreClientErrors) {
  HttpServer server;
  // 64 << 10 is 65536 bytes, so the reset case must deliver exactly the first 32768.
  const std::string body(64 << 10, 'b');
  server.route("GET", "/drop", HttpResponse{.body = body, .fault = HttpFault::DropConnection});
  server.route("GET", "/reset", HttpResponse{.body = body, .fault = HttpFault::ResetMidBody});

  Fetched dropped = fetch(server.url("/drop"));
  // This result means the connection closed before a single response byte arrived, unlike the
  // reset below, which comes after the status and headers.
  EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING) << curl_easy_strerror(dropped.code);

  Fetched reset = fetch(server.url("/reset"));
  EXPECT_EQ(reset.code, CURLE_RECV_ERROR) << curl_easy_strerror(reset.code);
  EXPECT_EQ(reset.status, 200);
  EXPECT_THAT(reset.headers, HasSubstr("content-length: 65536\r\n"));
  EXPECT_EQ(reset.body, body.substr(0, body.size() / 2));
}

TEST(HttpServer, StopsWhileClientsHang) {
  // Declared outside the inner block so that the sockets outlive the server, whose destructor has
  // to end both connections.
  std::vector<int> clients;
  {
    HttpServer server;
    server.route("GET", "/never", HttpResponse{.delay = 1h});
    // The first client is held in an hour-long delay, the second in an unfinished request line, so
    // stopping must interrupt both a wait and a read.
    for (std::string_view sent : {"GET /never HTTP/1.1\r\nHost: x\r\n\r\n", "GET /hal"}) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{.sin_family = AF_INET,
                          .sin_port = htons(server.port()),
                          .sin_addr = {htonl(INADDR_LOOPBACK)},
                          .sin_zero = {}};
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
      clients.push_back(fd);
    }
    // Stop only once the server is waiting inside the delayed answer.
    for (int tries = 0; tries < 1000 && server.requests().empty(); ++tries)
      std::this_thread::sleep_for(5ms);
    // The unfinished request isn't recorded, so the count stays at 1.
    ASSERT_EQ(server.requests().size(), 1u);
  }
  for (int fd : clients) {
    // If the server left a connection open, `recv` would fail after 10 seconds with another errno,
    // and the test would fail instead of hanging.
    const timeval guard{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char byte;
    // A close with unread request bytes arrives as a reset, which is as closed as an end of stream.
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "the server left a connection open";
    ::close(fd);
  }
}
