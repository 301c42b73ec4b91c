/*
 * Serves scripted HTTP/1.1 answers on a port chosen by the kernel, with or without TLS. One
 * background thread runs the io_context; an accept loop starts a coroutine for each connection,
 * which reads a request, records it, finds the best route and writes that route's answer. Tests
 * add routes and read the recorded requests from their own thread, so both lists are guarded by a
 * mutex. Handlers run on the server thread, and one that blocks holds up every connection.
 */
#include "support/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include <linux/sockios.h>
#include <mutex>
#include <strings.h>
#include <sys/ioctl.h>
#include <thread>

namespace tessalytack::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

struct Route {
  std::string method;
  std::string path;
  HttpHandler handler;
};

// Higher is a better match; 0 is no match.
std::size_t match_score(const Route& route, const HttpRequest& request) {
  if (route.method != "*" && route.method != request.method)
    return 0;
  const std::string path = request.path();
  std::size_t score = 0;
  if (route.path.ends_with('*')) {
    std::string_view prefix(route.path.data(), route.path.size() - 1);
    if (!path.starts_with(prefix))
      return 0;
    score = 2 * (prefix.size() + 1);
  } else if (route.path == path) {
    // Far above the score of any realistic prefix, so an exact path wins.
    score = std::size_t{1} << 30;
  } else {
    return 0;
  }
  // A route for this very method beats "*" for the same path.
  return score + (route.method == "*" ? 0 : 1);
}

awaitable<void> pause(std::chrono::milliseconds duration) {
  if (duration.count() <= 0)
    co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

// After these answers the client expects no body, and bytes sent anyway would be read as the start
// of the next response.
bool has_body(const HttpRequest& request, unsigned status) {
  return request.method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

// A reset must come after the partial body has left, or the kernel would discard it unsent.
awaitable<void> reset(tcp::socket& socket) {
  // Waits up to about a second for the send queue to empty, looking every millisecond; a failed
  // query ends the wait.
  for (int tries = 0; tries < 1000; ++tries) {
    int unsent = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent == 0)
      break;
    co_await pause(std::chrono::milliseconds(1));
  }
  // With a linger time of zero, close sends a reset instead of an orderly end.
  socket.set_option(asio::socket_base::linger(true, 0));
  socket.close();
}

} // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The lengths are compared first, since strncasecmp alone would accept a longer key that
    // begins with `name`. Of repeated headers the first is returned.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  }
  return std::nullopt;
}

struct HttpServer::State {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  // Guarded by `mutex`.
  std::vector<Route> routes;
  std::vector<HttpRequest> requests;

  // Returns a copy, so the handler runs after the lock is released. It may then call `route` or
  // `requests` itself, and replacing the route meanwhile does not disturb it.
  HttpHandler handler_for(const HttpRequest& request) const {
    std::scoped_lock lock(mutex);
    const Route* best = nullptr;
    std::size_t best_score = 0;
    for (const Route& route : routes) {
      if (std::size_t score = match_score(route, request); score > best_score) {
        best = &route;
        best_score = score;
      }
    }
    if (best == nullptr)
      return [](const HttpRequest&) { return HttpResponse{.status = 404, .body = "not routed\n"}; };
    return best->handler;
  }

  awaitable<void> accept() {
    for (;;) {
      // Each connection runs on its own, so a slow answer does not keep others from being
      // accepted. An exception, such as the client closing, ends that connection's coroutine and
      // is dropped by `detached`.
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      if (tls)
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      else
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
    co_await serve(std::move(stream));
  }

  // Answers requests on one connection until the client closes it or asks for no keep-alive.
  template <class Stream> awaitable<void> serve(Stream socket) {
    // Lives across requests because a read may bring in the start of the next one; the parser is
    // new for each message.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast's default limit would refuse large request bodies.
      parser.body_limit(boost::none);
      // The header is read on its own so that an expectation can be answered before the body is
      // awaited.
      co_await http::async_read_header(socket, buffer, parser, use_awaitable);
      // Clients wait a while for this before sending a large body.
      if (auto expect = parser.get()[http::field::expect];
          expect.size() == 12 && ::strncasecmp(expect.data(), "100-continue", 12) == 0) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        co_await http::async_write(socket, go_on, use_awaitable);
      }
      co_await http::async_read(socket, buffer, parser, use_awaitable);
      const auto& message = parser.get();

      HttpRequest request{.method = std::string(message.method_string()),
                          .target = std::string(message.target()),
                          .headers = {},
                          .body = message.body()};
      for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      {
        // Recorded before the handler and the delay, so a test also sees requests whose connection
        // is then dropped.
        std::scoped_lock lock(mutex);
        requests.push_back(request);
      }
      const HttpResponse response = handler_for(request)(request);
      // Waiting on a timer leaves the thread free for other connections.
      co_await pause(response.delay);
      if (response.fault == HttpFault::DropConnection)
        co_return;
      const bool keep_alive = message.keep_alive();
      co_await answer(socket, request, response, keep_alive);
      if (response.fault == HttpFault::ResetMidBody) {
        co_await reset(boost::beast::get_lowest_layer(socket));
        co_return;
      }
      if (!keep_alive) {
        boost::beast::get_lowest_layer(socket).shutdown(tcp::socket::shutdown_send);
        co_return;
      }
    }
  }

  template <class Stream> static awaitable<void> answer(Stream& socket, const HttpRequest& request,
                                                        const HttpResponse& response, bool keep_alive) {
    // The message type carries no body because the body is written by hand below, which allows
    // delays between chunks and a body cut short. The 11 stands for HTTP/1.1.
    http::response<http::empty_body> head{static_cast<http::status>(response.status), 11};
    // Inserting keeps repeated names, so a route can send several Set-Cookie headers.
    for (const auto& [name, value] : response.headers)
      head.insert(name, value);
    const bool chunked = !response.chunks.empty();
    if (chunked)
      head.chunked(true);
    else if (head.find(http::field::content_length) == head.end())
      head.content_length(response.body.size());
    head.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{head};
    co_await http::async_write_header(socket, serializer, use_awaitable);
    if (!has_body(request, response.status))
      co_return;

    if (chunked) {
      for (std::size_t i = 0; i < response.chunks.size(); ++i) {
        // The pause falls between chunks: three chunks with a delay of 50 ms take about 100 ms.
        if (i > 0)
          co_await pause(response.chunk_delay);
        // An empty chunk would end the body early.
        if (!response.chunks[i].empty())
          co_await asio::async_write(socket, http::make_chunk(asio::buffer(response.chunks[i])), use_awaitable);
      }
      co_await asio::async_write(socket, http::make_chunk_last(), use_awaitable);
    } else {
      std::string_view body = response.body;
      // The header has already announced the full length, so for a body of 10 bytes the client
      // gets 5 and then the reset.
      if (response.fault == HttpFault::ResetMidBody)
        body = body.substr(0, body.size() / 2);
      co_await asio::async_write(socket, asio::buffer(body), use_awaitable);
    }
  }
};

HttpServer::HttpServer() : HttpServer(HttpServerOptions{}) {}

HttpServer::HttpServer(const HttpServerOptions& options) : state_(std::make_unique<State>()) {
  // TLS needs both the certificate and the key; with either one empty the server speaks plain
  // HTTP.
  const bool over_tls = !options.tls_certificate.empty() && !options.tls_key.empty();
  if (over_tls) {
    auto& tls = state_->tls.emplace(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(options.tls_certificate));
    tls.use_private_key(asio::buffer(options.tls_key), asio::ssl::context::pem);
  }
  // Port 0 lets the kernel pick a free port, so servers can run side by side. The real number can
  // be read after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address_v4(options.address), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  // From here the kernel queues connections, so a client may connect as soon as the constructor
  // returns.
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  origin_ = (over_tls ? "https://" : "http://") + options.address + ":" + std::to_string(port_);
  // The accept loop is queued before the thread starts, because `run` returns at once when there
  // is no work.
  asio::co_spawn(state_->io, state_->accept(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

HttpServer::~HttpServer() {
  // The thread uses the state through a raw pointer, so it must be stopped and joined before the
  // state is freed.
  state_->io.stop();
  state_->thread.join();
  // Destroying the io_context then frees every suspended connection, closing its socket.
}

void HttpServer::route(std::string method, std::string path, HttpResponse response) {
  route(std::move(method), std::move(path), [response = std::move(response)](const HttpRequest&) { return response; });
}

void HttpServer::route(std::string method, std::string path, HttpHandler handler) {
  std::scoped_lock lock(state_->mutex);
  // The same method and path replace the earlier handler, so a test can change an answer between
  // requests.
  for (Route& existing : state_->routes) {
    if (existing.method == method && existing.path == path) {
      existing.handler = std::move(handler);
      return;
    }
  }
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

std::string HttpServer::url(std::string_view target) const { return origin_ + std::string(target); }

std::vector<HttpRequest> HttpServer::requests() const {
  // The copy is made under the lock, so the caller can go through it while new requests arrive.
  std::scoped_lock lock(state_->mutex);
  return state_->requests;
}

void HttpServer::clear_requests() {
  std::scoped_lock lock(state_->mutex);
  state_->requests.clear();
}

} // namespace tessalytack::testing
