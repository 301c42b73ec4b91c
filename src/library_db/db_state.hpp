// The one handle on the open library: the read-write connection behind the `conn` lock, the
// undo journal behind a second lock, the serial executor its steps queue on, the thread that
// checkpoints the connection's log, and the two interface flags that the window reads without
// a lock. Shared by every command and task; made
// once after the first open.
// Lock order: `conn` first, then the journal. SQL only on the blocking pool (or the
// library-open thread), never on the event loop.
#pragma once

#include "base/guarded.hpp"
#include "db/connection.hpp"
#include "db/wal_checkpointer.hpp"
#include "io/runtime.hpp"
#include "library/journal/undo_journal.hpp"
#include "library_db/commit_effects.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tessalytack::library_db {

class DbState {
public:
  // Builds the state around the open connection and reads the interface flags from it. `steps`
  // is the library's one serial executor: a state made again after a reopen gets the same one.
  [[nodiscard]] static std::shared_ptr<DbState> make(db::Connection connection, std::shared_ptr<CommitEffects> effects,
                                                     io::Serial steps);

  // Each take is reported to the watcher set by watch_use(), with the lock held.
  [[nodiscard]] std::expected<Locked<db::Connection>, PoisonedLock> conn() {
    auto held = conn_.lock();
    if (held && used_)
      used_();
    return held;
  }
  // The lock without the report: for the release of idle memory, which must not count as a use.
  [[nodiscard]] std::expected<Locked<db::Connection>, PoisonedLock> conn_unwatched() { return conn_.lock(); }
  // Sets what each take of `conn` calls, with the lock held; only before the state is shared.
  void watch_use(std::function<void()> used) { used_ = std::move(used); }
  // Only while `conn` is held.
  [[nodiscard]] std::expected<Locked<library::UndoJournal>, PoisonedLock> journal() { return journal_.lock(); }

  // What the model's committed changes set off; constant after construction, called only with
  // `conn` held.
  [[nodiscard]] CommitEffects& effects() const { return *effects_; }

  // Where every step over the connection runs, one after another. Constant.
  [[nodiscard]] const io::Serial& steps() const { return steps_; }

  // The checkpoints of the connection's log, which commits leave to a thread of their own so
  // that a command does not wait for one. Only while `conn` is held.
  [[nodiscard]] db::WalCheckpointer& checkpoints() { return *checkpoints_; }

  // Calls `listener` on the committing thread, with `conn` held, as each transaction of the
  // connection commits (just before the commit is final): it must not use the connection, nor
  // wait. Answers the number that stop_listening() takes. Any thread.
  [[nodiscard]] std::uint64_t listen_to_commits(std::function<void()> listener);
  // Once it returns the listener is called no more. Any thread but a listener's.
  void stop_listening(std::uint64_t number);

  // Any thread, no lock: a reader sees the old or the new value.
  std::atomic<bool> close_to_tray{true};
  std::atomic<bool> background_explained{false};

private:
  DbState(db::Connection connection, std::shared_ptr<CommitEffects> effects, io::Serial steps)
      : effects_(std::move(effects)), steps_(std::move(steps)), conn_(std::move(connection)) {}

  const std::shared_ptr<CommitEffects> effects_;
  const io::Serial steps_;
  // Constant once the state is shared.
  std::function<void()> used_;

  static int on_commit(void* self);

  std::mutex listeners_mutex_;
  std::uint64_t listeners_made_ = 0;                                // guarded by listeners_mutex_
  std::map<std::uint64_t, std::function<void()>> commit_listeners_; // guarded by listeners_mutex_

  Guarded<library::UndoJournal> journal_;
  Guarded<db::Connection> conn_;
  // Made right after the connection is in place; gone before the connection closes.
  std::unique_ptr<db::WalCheckpointer> checkpoints_;
};

// Sets the flags from the settings: close_to_tray unless the stored value is another text than
// "true" (a missing row or a failed read counts as on), background_explained only for "true".
// The caller holds `conn` and passes its connection. Never fails.
void read_interface_flags(DbState& state, db::Connection& connection);

// The name the rest of the program knows it by.
[[nodiscard]] inline std::shared_ptr<DbState> db_state_new(db::Connection connection,
                                                           std::shared_ptr<CommitEffects> effects, io::Serial steps) {
  return DbState::make(std::move(connection), std::move(effects), std::move(steps));
}

} // namespace tessalytack::library_db
