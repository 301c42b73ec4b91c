/*
 * Runs a whole SQLite backup as a bounded loop of full-size steps. The unique_ptr finishes the
 * backup on the paths that give up, while the successful path finishes it by hand to see the code.
 * Errors are read from the destination, where SQLite records them.
 */
#include "db/online_backup.hpp"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <thread>

namespace tessalytack::db {
namespace {

struct BackupDeleter {
  void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};

} // namespace

std::expected<void, DbError> copy_database_online(Connection& destination, Connection& source, int attempts,
                                                  std::chrono::milliseconds pause, std::string_view busy_text) {
  std::unique_ptr<sqlite3_backup, BackupDeleter> backup(
      sqlite3_backup_init(destination.handle(), "main", source.handle(), "main"));
  if (!backup)
    return std::unexpected(DbError::from_sqlite(destination.handle(), sqlite3_errcode(destination.handle())));
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // -1 asks for all remaining pages in this one step.
    const int stepped = sqlite3_backup_step(backup.get(), -1);
    if (stepped == SQLITE_DONE) {
      // Finishing reports a failure of the last step's writes, if any.
      const int finished = sqlite3_backup_finish(backup.release());
      if (finished != SQLITE_OK)
        return std::unexpected(DbError::from_sqlite(destination.handle(), finished));
      return {};
    }
    // The low byte is the primary code, so extended forms are retried too: 517 & 0xff is 5,
    // SQLITE_BUSY. The pause also follows the last attempt, and zero attempts go straight to the
    // busy error.
    if ((stepped & 0xff) == SQLITE_BUSY || (stepped & 0xff) == SQLITE_LOCKED) {
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (stepped != SQLITE_OK) {
      // Finishing leaves the step's error on the destination, with its message.
      backup.reset();
      return std::unexpected(DbError::from_sqlite(destination.handle(), stepped));
    }
  }
  return std::unexpected(DbError::from_sqlite(SQLITE_BUSY, std::string(busy_text)));
}

} // namespace tessalytack::db
