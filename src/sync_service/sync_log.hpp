// The sync service's own log, "sync.log" beside the library: one line per decision or event,
// appended by any thread without waiting for the disk, written in batches by one thread of its
// own ("sync-log"), moved aside as "sync.log.1" once it would pass 256 KiB. Any thread.
#pragma once

#include "base/clock.hpp"
#include "sync/protocol/uuid.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
// Replaces `out` with the line the log keeps for the text: the stamp, one space, the cleaned text.
// Reuses the room `out` already has.
void build_log_line(std::string& out, UtcClockTime time, std::string_view text);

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
// It spins on a plain read so that waiters do not pull the line away from the holder.
class ShortLock {
public:
  void lock() {
    int tries = 0;
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed))
        if (++tries > 128)
          std::this_thread::yield();
        else
          pause();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

  // Tells the processor this is a wait, so that it spares the other thread of its core.
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

private:
  std::atomic<bool> held_{false};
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
  // One place of the queue, for the messages whose queue numbers leave the same remainder by the
  // room. `state` holds the number the place is at and what it holds for it: free (the appender
  // that drew the number may fill it), full (the writer may take it) or lost (its appender found
  // the line a round before still there, so the writer passes over it), and a mark that the line
  // of the next round is lost. Each appender draws its own number, so no appender waits for
  // another and none tries again.
  struct alignas(64) Place {
    std::atomic<std::uint64_t> state{0};
    std::string line;
    // How many lines had found the queue full when this one got in.
    std::uint64_t lost_by_then = 0;
    // Set for a flush: answered once everything before it is written.
    std::shared_ptr<std::promise<void>> reply;
  };

  // One of the recent lines, with the number of its append so that a late taker of the same
  // place does not put an older line over a newer one.
  struct alignas(64) Recent {
    ShortLock lock;
    bool filled = false;
    std::uint64_t number = 0;
    std::string line;
  };

  SyncLog(std::filesystem::path path, const Clock& clock, SyncLogOptions options);
  void start_writer();
  // Puts the line in the next place, or answers false at once when the queue is full. `line`
  // gets back the emptied string that was in the place.
  bool try_queue(std::string& line);
  // Puts the flush in the next place, waiting for room until the deadline.
  bool queue_flush(std::shared_ptr<std::promise<void>> reply, std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] bool room_left() const;
  void fill(Place& place, std::string& line, std::shared_ptr<std::promise<void>> reply);
  void wake_writer();
  void run_writer();
  // Answers false when the log closes with nothing left to write.
  bool wait_for_message();
  [[nodiscard]] bool message_waiting() const;
  // Gives the place back for the next round, once its message is taken or passed over.
  void pass_place(Place& place);
  void write_batch(std::string_view batch, std::uint64_t lines);

  // Constant after construction.
  const std::filesystem::path path_;
  const Clock& clock_;
  const SyncLogOptions options_;
  const std::size_t room_;
  std::unique_ptr<Place[]> places_;
  std::unique_ptr<Recent[]> recent_;

  // Read by every append, changed seldom: kept apart from the counters that every append changes.
  alignas(64) std::once_flag started_;
  std::atomic<bool> running_{false};
  std::atomic<bool> closing_{false};
  // Set by the writer before it sleeps; the append that finds it set wakes it, the others don't.
  std::atomic<bool> writer_asleep_{false};

  // Changed by the appenders, each on a cache line of its own.
  alignas(64) std::atomic<std::uint64_t> appended_{0};
  alignas(64) std::atomic<std::uint64_t> next_number_{0};
  // Lines that found the queue full, and lines appended with no writer to take them.
  alignas(64) std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> refused_{0};

  // How many queue numbers the writer has passed, told now and then.
  alignas(64) std::atomic<std::uint64_t> passed_{0};

  // Writer thread only, apart from the counters.
  alignas(64) std::uint64_t taken_ = 0;
  std::uint64_t lost_told_ = 0;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> failed_{0};
  bool size_known_ = false;
  std::uint64_t size_ = 0;

  std::thread writer_;
};

} // namespace tessalytack::sync_service
