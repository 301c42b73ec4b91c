// One MCP session over a pair of descriptors: lines read on the caller's thread, answered there
// when they need nothing of the desktop program, else on a pool of threads of the session's own,
// so that pings, cancellations and further calls keep flowing while a call waits. Every message
// out is one whole line, written under one lock. Constructed, fed and finished on one thread.
#pragma once

#include "bin/companion_client/socket_client.hpp"
#include "bin/mcp_server/protocol.hpp"
#include "bin/mcp_server/tool_list.hpp"

#include <boost/asio/thread_pool.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tessalytack::mcp_server {

// An input line longer than this is refused unread.
inline constexpr std::size_t kMaxMessageLine = 4 * 1024 * 1024;
// Calls waiting on the desktop program at the same time; later ones queue.
inline constexpr std::size_t kCallThreads = 32;

class Session {
public:
  explicit Session(int out, companion_client::ClientSettings settings = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one message line, without its line feed.
  void handle_line(std::string_view line);
  // Answers a line that was longer than kMaxMessageLine.
  void refuse_long_line();
  // Waits for the requests still in flight; their answers are still written.
  void finish();

  // Whether "initialize" has been answered.
  [[nodiscard]] bool initialized() const;
  // Whether writing to the output failed; the session is over then.
  [[nodiscard]] bool output_failed() const;

private:
  void handle_request(const nlohmann::ordered_json& id, std::string_view name, const nlohmann::ordered_json& params);
  void handle_notice(std::string_view name, const nlohmann::ordered_json& params);
  nlohmann::ordered_json initialize(const nlohmann::ordered_json& id, const nlohmann::ordered_json& params);
  void start_list(const nlohmann::ordered_json& id);
  void start_call(const nlohmann::ordered_json& id, const nlohmann::ordered_json& params);
  // Runs `work` on the pool and sends what it gives, unless the request was cancelled meanwhile.
  void answer_later(const nlohmann::ordered_json& id, std::function<nlohmann::ordered_json()> work);
  void send(const nlohmann::ordered_json& message);

  // Constant after construction.
  const int out_;
  const companion_client::ClientSettings settings_;

  mutable std::mutex out_mutex_;
  bool output_failed_ = false; // guarded by out_mutex_

  // Guarded by state_mutex_: what "initialize" set, and the requests in flight by the text of
  // their id, each with whether it was cancelled.
  mutable std::mutex state_mutex_;
  bool initialized_ = false;
  std::string revision_;
  std::string client_;
  std::map<std::string, bool> in_flight_;

  WriteToolsShown shown_;
  boost::asio::thread_pool pool_{kCallThreads};
};

// Serves one session on `in` and `out` until the input ends or the output fails: 0, or 1 when the
// input ended before "initialize" was answered.
[[nodiscard]] int serve_session(int in, int out, const companion_client::ClientSettings& settings = {});

} // namespace tessalytack::mcp_server
