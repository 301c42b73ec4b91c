// libcurl's multi interface on the io_context: one multi handle driven by the readiness of the
// sockets curl opens and by one timer, so a transfer holds no thread while it waits. Its work
// runs on one strand of the io threads. Any thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <curl/curl.h>

#include <functional>
#include <memory>

namespace tessalytack::io {

class Transfers {
public:
  using Done = std::move_only_function<void(CURLcode)>;

  explicit Transfers(boost::asio::io_context& io);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Runs `easy`, its options set and in no other multi handle, to its end and hands curl's result
  // to `done` on an io thread. The handle stays the caller's and must live until `done` runs or is
  // destroyed; `done` never runs after close().
  void start(CURL* easy, Done done);

  // Ends every transfer, destroying each `done` unrun, and refuses later ones. Only while no io
  // thread runs.
  void close();

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace tessalytack::io
