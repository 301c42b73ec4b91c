// The HTTP/1.1 front the service stand-ins share: one listener on 127.0.0.1 with a port the
// system picks, TLS with a test authority's certificate or plain, one thread per connection and
// one request per connection (every answer closes it, so a scripted fault meets a new connection
// each time). Its handler answers each request, optionally late or not at all; its handshakes
// can be stalled. Tests and developers only. Any thread; handlers run on connection threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessalytack::stand_ins {

struct StandInRequest {
  std::string method{};
  // As sent, with any query.
  std::string target{};
  // Names in lower case, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  [[nodiscard]] std::string path() const { return target.substr(0, target.find('?')); }
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct StandInReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body{};
  // Before anything is sent.
  std::chrono::milliseconds delay{0};
  // The connection is closed without an answer.
  bool close_without_answer = false;
};

using StandInHandler = std::function<StandInReply(const StandInRequest&)>;

struct StandInTls {
  // PEM texts; both empty: plain HTTP.
  std::string certificate{};
  std::string key{};
};

using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Takes over a connection whose request asks for a WebSocket upgrade, and runs it to its end on
// the connection's thread with the connection's own io_context.
class StandInUpgrader {
public:
  virtual ~StandInUpgrader() = default;
  virtual void serve(boost::asio::io_context& io, PlainStream stream, UpgradeRequest request) = 0;
  virtual void serve(boost::asio::io_context& io, TlsStream stream, UpgradeRequest request) = 0;
};

class StandInServer {
public:
  // `upgrader`, when given, must outlive the server.
  StandInServer(const StandInTls& tls, StandInHandler handler, StandInUpgrader* upgrader = nullptr);
  // Closes the listener and every open connection, and waits for their threads.
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" (or "http://").
  [[nodiscard]] std::string origin() const;
  // While set, a new connection is taken and then never answered, its TLS handshake included.
  void stall_handshakes(bool stalled) { stalled_ = stalled; }

  // Waits for `delay` or the server's end, whichever comes first; false at the end.
  bool wait(std::chrono::milliseconds delay);

private:
  struct Listener;
  void accept_loop();
  void serve(int fd);

  std::unique_ptr<Listener> listener_;
  StandInHandler handler_;
  StandInUpgrader* upgrader_ = nullptr;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool stopping_ = false;              // guarded by mutex_
  std::vector<int> open_{};            // guarded by mutex_
  std::vector<std::thread> threads_{}; // guarded by mutex_
  std::thread acceptor_;
};

} // namespace tessalytack::stand_ins
