#include "db/wal_checkpointer.hpp"

#include "db/connection_options.hpp"
#include "db/rows.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <system_error>

namespace tessalytack::db {

namespace {

// The log's length in pages when it was copied whole, none when some is left. PASSIVE never waits: it copies what no
// reader still needs and leaves the rest for the next time. The connection has no busy handler, so TRUNCATE falls back
// to that when the writer or a reader is busy instead of holding up their next step.
std::optional<int> checkpoint(Connection& own, int mode) {
  int log = 0;
  int copied = 0;
  if (sqlite3_wal_checkpoint_v2(own.handle(), "main", mode, &log, &copied) != SQLITE_OK || copied < log)
    return std::nullopt;
  return log;
}

} // namespace

WalCheckpointer::WalCheckpointer(Connection& writer, int most_pages)
    : writer_(writer.handle()), most_pages_(most_pages), file_(main_file(writer)) {
  start();
}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::start() {
  if (running() || !file_)
    return;
  auto own = Connection::open(*file_, OpenMode::ReadWrite);
  if (!own)
    return;
  // Reading the mode also opens the file on the new connection, whose first checkpoint would
  // otherwise find no log to copy. The copy is synced as fully as the writer syncs its commits.
  const auto mode = pragma_value<std::string>(*own, "journal_mode");
  if (!mode || *mode != "wal" || !own->execute_batch("PRAGMA synchronous = FULL"))
    return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = false;
    // The log may already be long (an open that migrated, a restore): copied at once.
    due_ = true;
  }
  try {
    thread_ = std::thread([this, own = std::move(*own)]() mutable { run(std::move(own)); });
  } catch (const std::system_error&) {
    return;
  }
  sqlite3_wal_autocheckpoint(writer_, 0);
  sqlite3_wal_hook(writer_, &WalCheckpointer::on_commit, this);
}

void WalCheckpointer::stop() {
  if (!running())
    return;
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  sqlite3_wal_autocheckpoint(writer_, kCheckpointPages);
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::uint64_t WalCheckpointer::whole_checkpoints() const {
  const std::lock_guard lock(mutex_);
  return whole_;
}

// Runs on the committing thread after the commit let go of its locks: it only leaves a note, so
// the commit never waits for the checkpoint thread.
int WalCheckpointer::on_commit(void* self, sqlite3* writer, const char* schema, int pages) {
  if (pages < kCheckpointPages)
    return SQLITE_OK;
  auto* checkpoints = static_cast<WalCheckpointer*>(self);
  // A commit starts the log again from its beginning only when the log was copied whole before
  // it began, which commits that follow each other without a pause never see: each one's copy
  // runs while the next is made. Past the bound the writer copies the log itself, as SQLite
  // would, so that the log cannot grow for as long as such commits go on.
  if (pages >= checkpoints->most_pages_) {
    const std::lock_guard copy(checkpoints->copying_);
    (void)sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  {
    const std::lock_guard lock(checkpoints->mutex_);
    checkpoints->due_ = true;
  }
  checkpoints->wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run(Connection own) {
  bool whole = true;
  for (;;) {
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      const auto woken = [this] { return due_ || stopping_; };
      if (whole)
        wake_.wait(lock, woken);
      else
        (void)wake_.wait_for(lock, kCheckpointRetry, woken);
      last = stopping_;
      due_ = false;
    }
    std::optional<int> copied;
    {
      const std::lock_guard copy(copying_);
      copied = checkpoint(own, last ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE);
    }
    whole = copied.has_value();
    if (copied && *copied > 0) {
      const std::lock_guard lock(mutex_);
      ++whole_;
    }
    if (last)
      return;
  }
}

} // namespace tessalytack::db
