// A server of one line each way on a listening Unix stream socket: one accept loop, and for each
// connection of this process's own user its request line read on the io threads against a
// deadline, the answer made on a task thread, written back on the io threads, and the connection
// closed. Only so many connections are served at once; further ones wait in the socket's backlog.
// Another user's connection is closed before a byte of it is read. Any thread, except stop() from
// a thread of the runtime.
#pragma once

#include "io/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::io {

struct LineServerSettings {
  // The longest request line, its line feed included; a reader takes at most one byte more, so
  // that an overlong line shows as one.
  std::size_t max_line = 1'048'576;
  // How much one read takes at most.
  std::size_t read_buffer = 8 * 1024;
  // How long a connection may take to send its whole line, from its acceptance.
  std::chrono::milliseconds deadline{10'000};
  std::size_t max_connections = 32;
  // The pause after a failed accept, so that a lasting failure (no descriptors left) cannot spin.
  std::chrono::milliseconds accept_pause{200};
};

enum class LineFailure {
  no_line, // nothing complete before the deadline
  read,    // reading the request failed
  answer,  // making the answer failed (it threw); the connection gets none
  write,   // writing the answer failed: the peer left
  accept,  // taking the next connection failed; the loop goes on after the pause
};

struct LineServerHooks {
  // The answer to a request line (up to and including its line feed, or all before the end of
  // the stream, or max_line + 1 bytes); none closes the connection without one. A task thread.
  std::function<std::optional<std::string>(std::string line)> answer;
  // Each failure, with the system's text where there is one. Any thread.
  std::function<void(LineFailure, std::string text)> failed;
};

class LineServer : public std::enable_shared_from_this<LineServer> {
public:
  // Takes `listening` over (a bound and listening Unix stream socket, closed on failure too) and
  // starts to accept on `runtime`, which must outlive the server's work; the system's text when
  // the socket cannot be registered with the runtime.
  [[nodiscard]] static std::expected<std::shared_ptr<LineServer>, std::string>
  serve(Runtime& runtime, int listening, LineServerSettings settings, LineServerHooks hooks);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Closes the listening socket and waits until every connection under way has ended.
  void stop();

private:
  struct Listener;
  class Connection;

  LineServer(Runtime& runtime, LineServerSettings settings, LineServerHooks hooks);

  void accept_next();
  void connection_done();

  Runtime& runtime_;
  const LineServerSettings settings_;
  const LineServerHooks hooks_;
  std::unique_ptr<Listener> listener_;

  std::mutex count_mutex_;
  std::condition_variable count_changed_;
  std::size_t active_ = 0;      // guarded by count_mutex_
  bool accept_waiting_ = false; // guarded by count_mutex_: the loop waits for a connection to end
  bool stopped_ = false;        // guarded by count_mutex_
};

} // namespace tessalytack::io
