/*
 * Restores the library from a backup copy or from the text of an export, and checks either
 * beforehand. A backup path comes from the backups folder by name or from PickedBackup, which
 * pick_backup fills after inspecting the file. replace_library_with_file then takes one of two
 * routes: through the live connection when a DbState is registered, or by swapping files and
 * opening again when the last open failed. Export text has its own pair, check_restore and
 * restore_library, which works on the open library. Whatever was tied to replaced rows is reset
 * under the locks, and the views are told once these are released.
 */
#include "commands/transfer/restore_commands.hpp"

#include "error/sqlite_error.hpp"

#include "base/try.hpp"
#include "commands/ask_file.hpp"
#include "commands/background_runs.hpp"
#include "commands/body_answer.hpp"
#include "commands/events.hpp"
#include "commands/with_library.hpp"
#include "db/rows.hpp"
#include "db/wal_checkpointer.hpp"
#include "library_open/library_replaced.hpp"
#include "library_state/check.hpp"
#include "library_state/damage_mark.hpp"
#include "library_state/open_failure.hpp"
#include "library_state/restore.hpp"
#include "lifecycle/emit_library_status.hpp"
#include "offline/offline_sweep.hpp"
#include "transfer/backup_copies.hpp"
#include "transfer/restore_check.hpp"

namespace tessalytack::commands {

namespace {

using error::CommandError;
using library_state::RestoreOutcome;

// Answers a restore for which no path was found, be it a listed name that gives none or an empty
// pick.
CommandError copy_gone() {
  return error::command_error_new(error::ErrorCode::not_found, error::ErrorDetail::copy_gone, "The copy is gone");
}

// Hands out a copy and leaves the slot filled, so the same pick can be restored again after a
// failure.
std::expected<std::optional<std::filesystem::path>, CommandError> held_path(PickedBackup& picked) {
  auto held = picked.path.lock();
  if (!held)
    return std::unexpected(error::error_from_poisoned_lock(held.error()));
  return **held;
}

std::expected<void, CommandError> hold_path(PickedBackup& picked, std::optional<std::filesystem::path> path) {
  auto held = picked.path.lock();
  if (!held)
    return std::unexpected(error::error_from_poisoned_lock(held.error()));
  **held = std::move(path);
  return {};
}

} // namespace

Json restore_outcome_json(const RestoreOutcome& outcome) {
  // The last branch takes whatever alternative is left. A new one that also has a `detail` would
  // compile and be answered as "failed", so give it a branch of its own.
  return std::visit(
      [](const auto& result) -> Json {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, library_state::RestoreRestored>)
          return Json{{"outcome", "restored"},
                      {"bookmarks", result.bookmarks},
                      {"previous", library_state::path_text(result.previous.filename())}};
        else if constexpr (std::is_same_v<T, library_state::RestoreRejected>)
          return Json{{"outcome", "rejected"}, {"problem", records::to_json(result.problem)}};
        else if constexpr (std::is_same_v<T, library_state::RestoreBackupFailed>)
          return Json{{"outcome", "backup_failed"}, {"detail", result.detail}};
        else
          return Json{{"outcome", "failed"}, {"detail", result.detail}};
      },
      outcome);
}

namespace {

// The restore into the open library, with what belongs to the replaced rows reset while both
// locks are still held: the undo journal, the runs over old rows, the interface flags, the
// offline copies of bookmarks that are gone, and a damage mark the replaced file earned.
std::expected<RestoreOutcome, CommandError> restore_open(std::shared_ptr<library_db::DbState> state,
                                                         const library_state::LibraryPaths& paths,
                                                         const std::filesystem::path& source, Refresher& refresher,
                                                         Checker& checker, values::UtcTime now,
                                                         const std::function<void()>& placed) {
  // Bound before `state` is moved into the call, because the lambda can no longer count on that
  // pointer.
  library_db::DbState& held = *state;
  return with_library_and_journal(
      std::move(state),
      [&](library::UndoJournal& journal, db::Connection& connection) -> std::expected<RestoreOutcome, CommandError> {
        // The checkpoint thread lets go of the replaced content before the copy comes in, and
        // starts again on the copy.
        const db::CheckpointsPaused paused(held.checkpoints());
        RestoreOutcome outcome = library_state::restore_into_open_library(connection, paths, source);
        // Any other outcome leaves before the resets, which apply to rows that have been replaced.
        if (!std::holds_alternative<library_state::RestoreRestored>(outcome))
          return outcome;
        // Still under the locks, so that nobody sees the new library before what belongs to it.
        if (placed)
          placed();
        (void)library_open::library_replaced(held, connection, journal);
        // The new content is in place from here on, so the results of the clean-up steps are
        // dropped: a failed sweep does not turn a finished restore into an error.
        refresher.library_replaced();
        checker.library_replaced();
        (void)offline::sweep_offline_copies(connection, now);
        (void)library_state::clear_damage_mark(paths);
        // `paused` is destroyed on this return, after the resets, and the checkpoint thread stays
        // paused until then.
        return outcome;
      });
}

// The open library holds the restored content: ready and sound, and every view reloads.
void finish_open_restore(const App& app, library_state::Library& library) {
  lifecycle::emit_library_status(library, app.sink(), library_state::StatusReady{});
  app.events().library_invalidated();
}

} // namespace

std::expected<Json, CommandError> pick_backup(const App& app, std::shared_ptr<library_state::Library> library,
                                              std::shared_ptr<PickedBackup> picked) {
  const OpenFileRequest request{
      .filter_name = "Tessaly Tack", .extension = "db", .folder = library->paths().backups_folder};
  const auto chosen =
      TRY(ask_for_file(app, [&](FileDialogs& dialogs) { return dialogs.choose_library_file(request); }));
  // Cancelling returns before hold_path, so a copy picked earlier stays picked.
  if (!chosen)
    return Json{{"outcome", "cancelled"}};
  const std::filesystem::path path = *chosen;
  const Json answer = TRY(run_step([&]() -> std::expected<Json, CommandError> {
    const std::string file_name = library_state::path_text(path.filename());
    // Yields the number of bookmarks, or the problem that makes the file unfit. A problem is an
    // answer for the person, not a command error.
    const auto count = library_state::inspect_library_file(path);
    if (!count)
      return Json{{"outcome", "rejected"}, {"file_name", file_name}, {"problem", records::to_json(count.error())}};
    // A sound library file is still rejected, as unreadable, when its name cannot be parsed as
    // that of a backup.
    auto entry = transfer::parse_backup_file_name(path);
    if (!entry)
      return Json{{"outcome", "rejected"},
                  {"file_name", file_name},
                  {"problem", records::to_json(library_state::LibraryProblem{library_state::ProblemUnreadable{}})}};
    // The count comes from the inspection above, as the entry was made from the file name.
    entry->bookmarks = *count;
    return Json{{"outcome", "ready"}, {"copy", records::to_json(*entry)}};
  }));
  // A rejected file empties the slot, so a later restore cannot fall back on the copy picked
  // before it.
  TRY(hold_path(*picked, answer["outcome"] == "ready" ? std::optional(path) : std::nullopt));
  return answer;
}

std::expected<Json, CommandError> restore_backup(const App& app, std::shared_ptr<library_state::Library> library,
                                                 std::shared_ptr<library_open::LibraryOpen> opening,
                                                 std::shared_ptr<PickedBackup> picked, records::BackupSource source) {
  const library_state::LibraryPaths& paths = library->paths();
  std::optional<std::filesystem::path> chosen;
  // A listed copy is given by file name and looked up in the backups folder; any other source
  // means the path that pick_backup kept.
  if (const auto* listed = std::get_if<records::BackupListed>(&source))
    chosen = transfer::backup_file_path(paths.backups_folder, listed->file_name);
  else
    chosen = TRY(held_path(*picked));
  if (!chosen)
    return std::unexpected(copy_gone());

  // The hook is empty here, so the outcome is the one part of the result that matters.
  const Replaced replaced = TRY(replace_library_with_file(app, library, opening, *chosen, {}));
  return restore_outcome_json(replaced.outcome);
}

std::expected<Replaced, CommandError> replace_library_with_file(const App& app,
                                                                std::shared_ptr<library_state::Library> library,
                                                                std::shared_ptr<library_open::LibraryOpen> opening,
                                                                const std::filesystem::path& source,
                                                                const PlacedHook& hook) {
  const library_state::LibraryPaths& paths = library->paths();
  // Read before the restore, because a retry moves the status on from failed.
  const bool was_failed = std::holds_alternative<library_state::OpenFailure>(library->status());
  std::shared_ptr<library_db::DbState> state = app.states().find<library_db::DbState>();
  // With no state, the library is either failed or still opening. A failed one can have its file
  // swapped, but swapping while it opens would pull the file from under the open.
  if (!state && !was_failed)
    return std::unexpected(error::command_error_new(
        error::ErrorCode::database_busy, error::ErrorDetail::library_opening, "The library is still opening"));
  Replaced replaced;
  // Both routes call this once the outcome is restored, and its result travels back in `replaced`.
  // In the open route it runs with the library and journal locks held, so a hook must not ask for
  // them again.
  const auto placed = [&] {
    if (hook)
      replaced.hook = hook(app);
  };
  if (state) {
    // Both are looked up before anything is changed: finding one missing after the copy came in
    // would leave its runs working on rows that are gone.
    const auto refresher = app.states().find<Refresher>();
    const auto checker = app.states().find<Checker>();
    if (!refresher || !checker)
      return std::unexpected(error::command_error_new(error::ErrorCode::internal, std::nullopt,
                                                      "the preview refresh or the link check is not registered"));
    replaced.outcome =
        TRY(restore_open(state, paths, source, *refresher, *checker, app.runtime().clock().utc_now(), placed));
  } else {
    // No DbState is registered on this route, so there is no journal to clear and no live
    // connection to copy through, and the file itself is exchanged.
    replaced.outcome = TRY(run_step([&]() -> std::expected<RestoreOutcome, CommandError> {
      RestoreOutcome outcome = library_state::restore_by_file_swap(paths, source);
      if (std::holds_alternative<library_state::RestoreRestored>(outcome))
        placed();
      return outcome;
    }));
  }
  // Reached with the locks released. A rejected or failed outcome skips this and goes back to the
  // caller unchanged.
  if (std::holds_alternative<library_state::RestoreRestored>(replaced.outcome)) {
    if (!state) {
      // Only the restore that moved the status from failed to opening starts the open.
      if (was_failed)
        (void)opening->retry(app.sink());
    } else {
      finish_open_restore(app, *library);
    }
  }
  return replaced;
}

std::expected<Json, CommandError> restore_library(const App& app, std::shared_ptr<library_db::DbState> state,
                                                  std::shared_ptr<library_state::Library> library, std::string content,
                                                  transfer::RestoreMode mode) {
  // Parsed before the locks are taken, so a bad export is turned down without making anyone wait
  // or touching the library.
  auto file = transfer::parse_library_export(content);
  if (!file)
    return Json{{"outcome", "rejected"}, {"problem", records::to_json(file.error())}};
  // Required in each mode, although the calls below are made for a replace, so that the check
  // stands ahead of any change.
  const auto refresher = app.states().find<Refresher>();
  const auto checker = app.states().find<Checker>();
  if (!refresher || !checker)
    return std::unexpected(error::command_error_new(error::ErrorCode::internal, std::nullopt,
                                                    "the preview refresh or the link check is not registered"));
  const Json answer = TRY(with_library_and_journal(
      state, [&](library::UndoJournal& journal, db::Connection& connection) -> std::expected<Json, CommandError> {
        auto restored = transfer::restore_library_export(connection, *file, mode, library->paths().backups_folder);
        if (!restored) {
          // When the backup copy cannot be made, the person gets an answer with the detail; a
          // database error becomes a command error. std::get throws on any third kind, so one
          // added later needs a branch here.
          if (const auto* copy = std::get_if<transfer::CopyFailed>(&restored.error()))
            return Json{{"outcome", "backup_failed"}, {"detail", copy->detail}};
          return std::unexpected(error::error_from_sqlite(std::get<db::DbError>(restored.error())));
        }
        // Other modes skip these resets, and undo entries, runs and offline copies carry on.
        if (mode == transfer::RestoreMode::replace) {
          // Undo entries, runs and offline copies name rows that are gone.
          journal.clear();
          checker->library_replaced();
          refresher->library_replaced();
          (void)offline::sweep_offline_copies(connection, app.runtime().clock().utc_now());
        }
        return Json{{"outcome", "restored"}, {"summary", records::to_json(*restored)}};
      }));
  // Sent after the locks are let go, and not for "backup_failed", so views reload when there is
  // something new to read.
  if (answer["outcome"] == "restored")
    app.events().library_invalidated();
  return answer;
}

// Changes nothing and keeps nothing: it sets the sizes of the parsed export beside the present
// library, and restore_library parses the text afresh when it is sent again.
std::expected<Json, error::CommandError> check_restore(std::shared_ptr<library_db::DbState> state,
                                                       std::string content) {
  return with_library(state, [&](db::Connection& connection) -> std::expected<Json, error::CommandError> {
    auto file = transfer::parse_library_export(content);
    if (!file)
      return Json{{"outcome", "rejected"}, {"problem", records::to_json(file.error())}};
    // Counts all rows of the table with no condition, so the person can compare the export with
    // what the library holds now.
    const auto current = TRY(via_sqlite(db::query_value<std::uint32_t>(connection, "SELECT count(*) FROM bookmarks")));
    const transfer::RestorePreview preview{.bookmarks = static_cast<std::uint32_t>(file->bookmarks.size()),
                                           .collections = static_cast<std::uint32_t>(file->collections.size()),
                                           .tags = static_cast<std::uint32_t>(file->tags.size()),
                                           .exported_at = file->exported_at,
                                           .current = current};
    return Json{{"outcome", "ready"}, {"preview", records::to_json(preview)}};
  });
}

} // namespace tessalytack::commands
