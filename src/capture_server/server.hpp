// The desktop program's end of the capture socket: the private folder and the socket in it, one
// accept loop for the rest of the run, and one connection per request that reads its line, has
// it answered as a library step over the database state the slot holds at that moment, announces
// what the answer asks for and writes the answer line. So a library replaced by a restore is the
// one later captures land in, without a new loop. The start's outcome is kept in the channel state
// and sent as `capture-status`.
// start() and library_opened() block (files, the library lock): the library-open thread, or a
// command's blocking work; the loop and the connections run on the runtime. Any thread otherwise.
#pragma once

#include "browsers/channel_state.hpp"
#include "commands/app.hpp"
#include "io/line_server.hpp"
#include "library_db/db_slot.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tessalytack::capture_server {

// Connections served at the same time; a same-user program that opens more waits for its turn
// instead of running the program out of descriptors and memory.
inline constexpr std::size_t kMaxConnections = 32;

struct ServerOptions {
  // How long a connection may take to send its request.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(10);
  std::size_t max_connections = kMaxConnections;
  // The pause after a failed accept, so that a lasting failure (no descriptors left) cannot spin.
  std::chrono::milliseconds accept_pause{200};
};

// The listening socket at `path`, bound and with its modes set: the folder made (mode 0700) and
// checked to be this user's own folder, a socket left by an earlier run removed once nothing
// answers on it. The failure's text otherwise, as the status shows it.
[[nodiscard]] std::expected<int, std::string> open_capture_socket(const std::filesystem::path& path);

// The answer line to one request line as a connection gets it: the message handled as a library
// step over the state `slot` holds now, then what its outcome asks for (events, the window). A
// task thread of the runtime; never the library executor.
[[nodiscard]] std::string answer_on_library(const commands::App& app, const library_db::DbSlot& slot,
                                            browsers::ChannelState& channel, std::string_view line);

class CaptureServer {
public:
  // `app` and `slot` must outlive the runtime's work.
  [[nodiscard]] static std::shared_ptr<CaptureServer> make(const commands::App& app, const library_db::DbSlot& slot,
                                                           std::shared_ptr<browsers::ChannelState> channel,
                                                           ServerOptions options = {});
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  // Loads the browser contacts from the library, makes the socket and starts the accept loop;
  // clears the server problem or records and writes the failure, then announces the status.
  // Called while the loop serves, it only loads the contacts and announces.
  void start();
  // After each successful open of the library: the contacts of the library now open, then the
  // loop that serves since an earlier open is kept, or one is started when none serves.
  void library_opened() { start(); }

  // Whether the accept loop runs.
  [[nodiscard]] bool serving() const;

  // Closes the listening socket and waits until every connection under way has ended. For the
  // end of a test; not from a thread of the runtime.
  void stop();

private:
  CaptureServer(const commands::App& app, const library_db::DbSlot& slot,
                std::shared_ptr<browsers::ChannelState> channel, ServerOptions options);

  void load_contacts();

  const commands::App& app_;
  const library_db::DbSlot& slot_;
  const std::shared_ptr<browsers::ChannelState> channel_;
  const ServerOptions options_;

  // One start at a time.
  mutable std::mutex start_mutex_;
  // Made by the first start that binds; kept for the run.
  std::shared_ptr<io::LineServer> loop_; // guarded by start_mutex_
};

} // namespace tessalytack::capture_server
