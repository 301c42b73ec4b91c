// Checkpoints of a connection's write-ahead log, taken off the connection that writes. SQLite's
// automatic checkpoint runs inside the commit that grows the log past its limit, so the command
// that made the commit waits while the whole log is copied into the file and synced. Here the
// writer's commits only count the log and wake a thread of this object, which copies the log on
// a connection of its own while the writer and the readers go on.
#pragma once

#include "db/connection.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

struct sqlite3;

namespace tessalytack::db {

// The log size, in pages, past which a commit wakes the checkpoints: SQLite's own automatic
// checkpoint limit.
inline constexpr int kCheckpointPages = 1000;

// The longest log, in pages, that commits leave to the thread (64 MiB of 4 KiB pages); past it
// the writer copies the log itself.
inline constexpr int kMostLogPages = 16 * kCheckpointPages;

// A log that readers kept from being copied whole is tried again after this long, so that it is
// copied once they are done even when no commit comes to wake the thread.
inline constexpr std::chrono::seconds kCheckpointRetry{1};

class WalCheckpointer {
public:
  // Starts the checkpoints when `writer` has a file in WAL mode open; otherwise, or when the
  // checkpoint connection cannot be opened, the writer keeps SQLite's automatic checkpoints.
  // Called by the holder of `writer`, which must outlive this object.
  explicit WalCheckpointer(Connection& writer, int most_pages = kMostLogPages);
  // stop().
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Ends the thread after a last checkpoint that also empties the log when nothing reads it, and
  // gives the writer its automatic checkpoints back. By the holder of the writer only, so that
  // no commit runs meanwhile. Nothing when stopped.
  void stop();
  // Starts the checkpoints again after stop(), on a connection opened anew; the same rules as
  // the constructor. By the holder of the writer only.
  void start();

  [[nodiscard]] bool running() const { return thread_.joinable(); }
  // Checkpoints so far that copied a log with pages in it whole; any thread.
  [[nodiscard]] std::uint64_t whole_checkpoints() const;

private:
  static int on_commit(void* self, sqlite3* writer, const char* schema, int pages);
  void run(Connection own);

  sqlite3* const writer_;
  const int most_pages_;
  std::optional<std::filesystem::path> file_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  bool due_ = false;
  bool stopping_ = false;
  std::uint64_t whole_ = 0;
  // Held by whichever of the thread and the writer is copying the log. A copy under way makes
  // SQLite refuse a second one, so the writer past the bound waits for the thread's to end
  // instead of letting the log grow by another commit.
  std::mutex copying_;
};

// Stops the checkpoints for the life of the object, for work that puts other content under the
// writer (a restore), and starts them again on the new content.
class CheckpointsPaused {
public:
  explicit CheckpointsPaused(WalCheckpointer& checkpoints) : checkpoints_(checkpoints) { checkpoints_.stop(); }
  ~CheckpointsPaused() { checkpoints_.start(); }
  CheckpointsPaused(const CheckpointsPaused&) = delete;
  CheckpointsPaused& operator=(const CheckpointsPaused&) = delete;

private:
  WalCheckpointer& checkpoints_;
};

} // namespace tessalytack::db
