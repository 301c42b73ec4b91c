// A scripted HTTP/1.1 server on a loopback address for tests (127.0.0.1 unless told otherwise),
// plain or over TLS: each route answers with a fixed or computed Response, optionally slow, chunked
// or broken on purpose. It serves on its own thread; every member
// may be called from the test thread while it runs, and handlers run on the server thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method{};
  std::string target{}; // as sent, with any query
  HttpHeaders headers{};
  std::string body{};

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// How a response goes wrong on purpose.
enum class HttpFault {
  None,
  // Close the connection without answering.
  DropConnection,
  // Send the headers (Content-Length of the whole body) and the first half of the body, then a TCP reset.
  ResetMidBody,
};

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers{}; // Content-Length is added unless given here or the body is chunked
  std::string body{};
  // When not empty, the body is sent as these chunks (Transfer-Encoding: chunked) and `body` is ignored.
  std::vector<std::string> chunks{};
  std::chrono::milliseconds delay{0};       // before anything is sent
  std::chrono::milliseconds chunk_delay{0}; // between chunks
  HttpFault fault = HttpFault::None;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  // A loopback address: 127.0.0.1, 127.0.0.2 or 127.0.0.3.
  std::string address = "127.0.0.1";
  // PEM texts; when both are set the server speaks TLS only.
  std::string tls_certificate{};
  std::string tls_key{};
};

class HttpServer {
public:
  // Listens on an OS-chosen port at once; unrouted requests get 404.
  HttpServer();
  explicit HttpServer(const HttpServerOptions& options);
  // Stops at once, dropping connections that are still open or waiting.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Method "*" matches any method; a path ending in "*" matches every path with that prefix ("/*" is a
  // catch-all). An exact path wins over a prefix and a longer prefix over a shorter one; routing the
  // same method and path again replaces the answer.
  void route(std::string method, std::string path, HttpResponse response);
  void route(std::string method, std::string path, HttpHandler handler);

  std::uint16_t port() const { return port_; }
  // "http://<address>:<port>" (https over TLS) followed by `target`.
  std::string url(std::string_view target = "/") const;

  // Every request received so far, in order of arrival (recorded before it is answered).
  std::vector<HttpRequest> requests() const;
  void clear_requests();

private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::string origin_;
};

} // namespace tessalytack::testing
