// The sync service's own log, "sync.log" beside the library: one line per decision or event,
// appended by any thread without waiting for the disk, written in batches by one thread of its
// own ("sync-log"), moved aside as "sync.log.1" once it would pass 256 KiB. Any thread.
#pragma once

#include "base/clock.hpp"
#include "sync/protocol/uuid.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessalytack::sync_service {

// "%Y-%m-%dT%H:%M:%SZ" in UTC, no fraction.
[[nodiscard]] std::string format_log_time(UtcClockTime time);
// The first eight hexadecimal digits of the id's text.
[[nodiscard]] std::string short_device_id(const sync::Uuid& device);
// The text as one line: a line feed or a carriage return becomes a space each, and every other
// control character is written as an escape ("\x1b", "\u0085"), so that no text can forge a line
// or drive a terminal that shows the log.
[[nodiscard]] std::string log_line_text(std::string_view text);

struct SyncLogOptions {
  std::uint64_t size_limit = 262'144;
  std::size_t queue_room = 1'024;
  // Called by the writer thread before it waits for each batch: lets a test hold the writer back.
  std::function<void()> before_batch{};
};

// What became of the lines appended so far: each is written, dropped (the queue was full or the
// write failed) or still on its way.
struct SyncLogCounts {
  std::uint64_t appended = 0;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
};

// A lock for sections of a few moves: a taker spins briefly and then yields instead of
// sleeping in the kernel, since a sleep and wake-up costs far more than the section it waits for.
class ShortLock {
public:
  void lock() {
    for (int tries = 0; held_.test_and_set(std::memory_order_acquire); ++tries)
      if (tries > 64)
        std::this_thread::yield();
  }
  void unlock() { held_.clear(std::memory_order_release); }

private:
  std::atomic_flag held_;
};

class SyncLog {
public:
  // Touches neither the disk nor any thread: the writer starts with the first line.
  // The clock stamps the notice of dropped lines and the lines of append_now; it outlives the log.
  [[nodiscard]] static std::shared_ptr<SyncLog> create(const std::filesystem::path& folder, const Clock& clock,
                                                       SyncLogOptions options = {});
  // Writes what is queued and ends the writer.
  ~SyncLog();
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  // Never fails and never waits for the disk or for room: a line that finds the queue full is
  // counted and reported in the file before the next line that gets through.
  void append(UtcClockTime time, std::string_view text);
  void append_now(std::string_view text) { append(clock_.utc_now(), text); }
  // Returns once every line queued before the call is written (or failed), after `timeout`, or
  // at once when no writer runs.
  void flush(std::chrono::milliseconds timeout);
  // The last `count` lines, oldest first: of "sync.log.1" and "sync.log", or of this run's
  // recent lines when neither file reads.
  [[nodiscard]] std::vector<std::string> tail(std::size_t count);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] SyncLogCounts counts() const;

private:
  struct Message {
    std::string line;
    // Lines that found the queue full since the line before this one got in.
    std::uint64_t lost_before = 0;
    // Set for a flush: answered once everything before it is written.
    std::shared_ptr<std::promise<void>> reply;
  };

  SyncLog(std::filesystem::path path, const Clock& clock, SyncLogOptions options);
  void start_writer();
  void run_writer();
  void write_batch(std::string_view batch, std::uint64_t lines);

  const std::filesystem::path path_;
  const Clock& clock_;
  const SyncLogOptions options_;

  // Guarded by ring_mutex_.
  ShortLock ring_mutex_;
  std::deque<std::string> ring_;

  // Guarded by queue_mutex_.
  ShortLock queue_mutex_;
  std::condition_variable_any queue_changed_;
  std::deque<Message> queue_;
  bool started_ = false;
  bool running_ = false;
  bool closing_ = false;
  std::uint64_t lost_since_last_ = 0;

  std::atomic<std::uint64_t> appended_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};

  // Writer thread only.
  bool size_known_ = false;
  std::uint64_t size_ = 0;

  std::thread writer_;
};

} // namespace tessalytack::sync_service
