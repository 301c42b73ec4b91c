#include "tools/stand_ins/stand_in_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tessalytack::stand_ins {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads one request from the stream and answers it as the handler says, or hands an upgrade over.
template <class Stream> void exchange(asio::io_context& io, Stream& stream, StandInServer& server,
                                      const StandInHandler& handler, StandInUpgrader* upgrader) {
  beast::flat_buffer buffer;
  http::request<http::string_body> parsed;
  beast::error_code failed;
  http::request_parser<http::string_body> parser;
  // A body over 16 MiB makes the read fail, and the connection then ends without an answer.
  parser.body_limit(16 * 1024 * 1024);
  http::read(stream, buffer, parser, failed);
  if (failed)
    return;
  parsed = parser.release();
  // Without an upgrader, an upgrade request reaches the handler like any other. The upgrader must
  // be done with the stream when it returns: `io` belongs to the calling thread's stack, and the
  // socket is shut down right afterwards.
  if (upgrader != nullptr && beast::websocket::is_upgrade(parsed)) {
    upgrader->serve(io, std::move(stream), std::move(parsed));
    return;
  }
  StandInRequest request{.method = std::string(parsed.method_string()),
                         .target = std::string(parsed.target()),
                         .headers = {},
                         .body = parsed.body()};
  for (const auto& field : parsed)
    request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  const StandInReply reply = handler(request);
  // False means the server is ending, so the reply is dropped.
  if (reply.delay.count() > 0 && !server.wait(reply.delay))
    return;
  if (reply.close_without_answer)
    return;
  http::response<http::string_body> answer;
  answer.version(11);
  answer.result(reply.status);
  if (!reply.content_type.empty() && !reply.body.empty())
    answer.set(http::field::content_type, reply.content_type);
  answer.set(http::field::connection, "close");
  answer.body() = reply.body;
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  answer.prepare_payload();
  http::write(stream, answer, failed);
}

} // namespace

// Finds names in any case, because `exchange` stores them in lower case; of repeated headers the
// first wins.
std::optional<std::string> StandInRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (key == wanted)
      return value;
  return std::nullopt;
}

// `io` is declared before the acceptor that is built on it, and so also outlives it.
struct StandInServer::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
};

// Serves TLS only when both certificate and key are given. The socket already listens and `port_`
// is known before the thread starts, so clients can connect as soon as this returns.
StandInServer::StandInServer(const StandInTls& tls, StandInHandler handler, StandInUpgrader* upgrader)
    : listener_(std::make_unique<Listener>()), handler_(std::move(handler)), upgrader_(upgrader),
      tls_(!tls.certificate.empty() && !tls.key.empty()) {
  if (tls_) {
    auto& context = listener_->tls.emplace(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(tls.certificate));
    context.use_private_key(asio::buffer(tls.key), asio::ssl::context::pem);
  }
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  listener_->acceptor.open(at.protocol());
  listener_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  listener_->acceptor.bind(at);
  listener_->acceptor.listen();
  port_ = listener_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

StandInServer::~StandInServer() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_)
      ::shutdown(fd, SHUT_RDWR);
  }
  ended_.notify_all();
  // Wakes the blocking accept.
  ::shutdown(listener_->acceptor.native_handle(), SHUT_RDWR);
  acceptor_.join();
  {
    // The accept thread has ended, so the list can't grow. The joins run without the lock because
    // ending connections take it in `forget`.
    const std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads)
    thread.join();
}

std::string StandInServer::origin() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// True once the whole delay has passed, false as soon as the server stops: a 500 ms wait stopped
// after 200 ms returns false then.
bool StandInServer::wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !ended_.wait_for(lock, delay, [this] { return stopping_; });
}

void StandInServer::accept_loop() {
  for (;;) {
    beast::error_code failed;
    tcp::socket socket(listener_->io);
    listener_->acceptor.accept(socket, failed);
    // Held until the thread is listed, so the destructor either finds this descriptor in `open_`
    // or the stop flag is seen here.
    const std::lock_guard lock(mutex_);
    if (stopping_ || failed)
      return;
    // Gives up ownership without closing; `serve` closes the descriptor.
    const int fd = socket.release();
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void StandInServer::serve(int fd) {
  // The streams own a duplicate, which an upgrade may carry off; `fd` stays in the list until it
  // is closed here, so that the server's end never shuts a reused number.
  const auto forget = [this, fd] {
    ::shutdown(fd, SHUT_RDWR);
    {
      const std::lock_guard lock(mutex_);
      std::erase(open_, fd);
    }
    ::close(fd);
  };
  try {
    asio::io_context io;
    tcp::socket socket(io, tcp::v4(), ::dup(fd));
    // Checked once per connection, before any handshake, so a later change leaves this connection
    // as it is.
    if (stalled_) {
      // Takes what the client sends and never answers, until it gives up or the server ends.
      char sink[4096];
      beast::error_code failed;
      while (!failed)
        (void)socket.read_some(asio::buffer(sink), failed);
      forget();
    } else if (tls_) {
      TlsStream stream(std::move(socket), *listener_->tls);
      beast::error_code failed;
      stream.handshake(asio::ssl::stream_base::server, failed);
      if (!failed)
        exchange(io, stream, *this, handler_, upgrader_);
      forget();
    } else {
      exchange(io, socket, *this, handler_, upgrader_);
      forget();
    }
  } catch (const std::exception&) {
    // An exception leaving the thread would terminate the process.
    forget();
  }
}

} // namespace tessalytack::stand_ins
