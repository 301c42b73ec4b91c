#include "lifecycle/worker.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "db/file_facts.hpp"
#include "library/bookmarks/reading.hpp"
#include "library/bookmarks/trash_clock.hpp"
#include "library_state/check.hpp"
#include "library_state/damage_mark.hpp"
#include "lifecycle/emit_library_status.hpp"
#include "offline/offline_sweep.hpp"
#include "transfer/automatic_backup.hpp"
#include "transfer/backup_copies.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace tessalytack::lifecycle {
namespace {

using library_state::StatusReady;

bool damaged(const library_state::LibraryStatus& status) {
  const auto* ready = std::get_if<StatusReady>(&status);
  return ready != nullptr && ready->damaged;
}

// The checked reader's verdict, and the copy when one is due. True when the file is damaged.
bool check_and_copy(const WorkerContext& context, bool copy_due, WallTime now) {
  const library_state::LibraryPaths& paths = context.library.paths();
  auto reader = library_state::open_checked_reader(paths);
  if (!reader) {
    if (reader.error().kind == library_state::ReaderRefusalKind::Failed) {
      diag("Automatic backup failed: {}", reader.error().text);
      return false;
    }
    diag("The library is damaged: {}", reader.error().text);
    // Writes would spread the damage; reads stay possible so the person can still save what is
    // there. The mark keeps it so after a restart, until a check passes.
    if (auto conn = context.state->conn())
      (void)(*conn)->execute_batch("PRAGMA query_only = 1");
    if (auto marked = library_state::mark_damaged(paths, reader.error().text); !marked)
      diag("The damage was not noted beside the library: {}", marked.error().describe());
    if (!damaged(context.library.status()))
      emit_library_status(context.library, context.events, StatusReady{true, context.moved_aside});
    return true;
  }
  // Found damaged before a restart and sound now: the library takes changes again.
  if (damaged(context.library.status())) {
    if (auto cleared = library_state::clear_damage_mark(paths); !cleared) {
      diag("The library passed its check, but its damage mark stays: {}", cleared.error().describe());
    } else {
      if (auto conn = context.state->conn())
        (void)(*conn)->execute_batch("PRAGMA query_only = 0");
      emit_library_status(context.library, context.events, StatusReady{false, context.moved_aside});
    }
  }
  if (copy_due) {
    if (auto copy = transfer::make_automatic_backup(*reader, paths.backups_folder, now); !copy)
      diag("Automatic backup failed: {}", copy.error());
    else if (context.copy_made)
      context.copy_made(context.events, *copy);
  }
  return false;
}

// Runs one chore under the connection lock; a poisoned lock skips it. After a change the page
// reloads what it shows.
template <typename Chore> void run_chore(const WorkerContext& context, std::string_view failure, Chore chore) {
  bool changed = false;
  {
    auto conn = context.state->conn();
    if (!conn)
      return;
    auto outcome = chore(**conn);
    if (!outcome) {
      diag("{}{}", failure, outcome.error().message);
      return;
    }
    changed = *outcome;
  }
  if (changed)
    context.events.emit(events::EventName::library_invalidated, nullptr);
}

// A file this process cannot write takes none of the chores' writes, and a file removed or
// replaced since the open takes no more writes at all: nobody could reach them again. Each is
// said once.
bool file_writable(const WorkerContext& context, bool& told) {
  auto conn = context.state->conn();
  if (!conn)
    return false;
  std::string_view problem;
  if (db::file_has_moved(**conn)) {
    (void)(*conn)->execute_batch("PRAGMA query_only = 1");
    problem = "The library file was removed or replaced while the program ran: ";
  } else if (db::file_read_only(**conn)) {
    problem = "The library file cannot be written: ";
  }
  if (problem.empty())
    return true;
  if (!std::exchange(told, true))
    diag("{}{}", problem, db::file_name(**conn));
  return false;
}

// The sweep looks at every copy folder, which takes a while with thousands of copies: only its
// first and last steps hold the connection lock, so the page's work goes on in between.
void sweep_offline_copies(const WorkerContext& context) {
  constexpr std::string_view failure = "Sweeping offline copies failed, will try again: ";
  std::optional<offline::OfflineSweepStart> start;
  run_chore(context, failure, [&](db::Connection& connection) -> std::expected<bool, db::DbError> {
    start = TRY(offline::begin_offline_sweep(connection, context.clock.utc_now()));
    return false;
  });
  if (!start)
    return;
  const offline::OfflineSweepFindings found = offline::examine_offline_copies(*start);
  run_chore(context, failure, [&](db::Connection& connection) -> std::expected<bool, db::DbError> {
    return TRY(offline::finish_offline_sweep(connection, found)) > 0;
  });
}

void run_chores(const WorkerContext& context, WallTime now) {
  run_chore(context, "Emptying the trash failed, will try again: ",
            [&](db::Connection& connection) -> std::expected<bool, db::DbError> {
              return TRY(library::trash_clock(connection, now, context.state->effects())).size() > 0;
            });
  run_chore(context, "Tidying Reading failed, will try again: ",
            [&](db::Connection& connection) -> std::expected<bool, db::DbError> {
              return TRY(library::tidy_reading(connection, now)).size() > 0;
            });
  sweep_offline_copies(context);
}

} // namespace

void lifecycle_worker(const WorkerContext& context) {
  bool first_pass = true;
  bool found_damaged = false;
  bool told_unwritable = false;
  for (;;) {
    if (context.slot.current() != context.state)
      return;
    // A restore that put a sound library in place clears the damaged status: work goes on.
    if (found_damaged && !damaged(context.library.status()))
      found_damaged = false;
    if (found_damaged) {
      if (!context.sleeper.sleep_for(kPassPeriod))
        return;
      continue;
    }
    const WallTime now = context.clock.utc_now();
    const bool copy_due = transfer::backups_due(context.library.paths().backups_folder, now);
    // A library marked damaged at its open is checked on every pass until a check tells.
    const bool marked = damaged(context.library.status());
    // Found damaged: the status says so and the next pass idles, with no chore and no sleep now.
    if ((first_pass || copy_due || marked) && check_and_copy(context, copy_due, now)) {
      found_damaged = true;
      continue;
    }
    if (!damaged(context.library.status()) && file_writable(context, told_unwritable))
      run_chores(context, now);
    if (!context.sleeper.sleep_for(kPassPeriod))
      return;
    first_pass = false;
  }
}

} // namespace tessalytack::lifecycle
