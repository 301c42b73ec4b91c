// Putting an earlier state of the library back: checking a JSON library file and restoring it by
// merge or replace, and restoring a backup copy (listed in the backups folder or picked) into the
// open library or in place of one that failed to open. Any thread; the dialog and all file and
// database work run on the blocking pool, a restore holding the connection, then the journal.
#pragma once

#include "base/guarded.hpp"
#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "library_open/library_open.hpp"
#include "library_state/library.hpp"
#include "library_state/restore.hpp"
#include "records/backup_records.hpp"
#include "transfer/library_restore.hpp"

#include <filesystem>
#include <optional>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tessalytack::commands {

// The library file the person picked to restore, held from a successful pick until another pick
// replaces or clears it; restores copy it out and leave it.
struct PickedBackup {
  Guarded<std::optional<std::filesystem::path>> path;
};

std::expected<Json, error::CommandError> pick_backup(const App& app, std::shared_ptr<library_state::Library> library,
                                                     std::shared_ptr<PickedBackup> picked);
std::expected<Json, error::CommandError> restore_backup(const App& app, std::shared_ptr<library_state::Library> library,
                                                        std::shared_ptr<library_open::LibraryOpen> opening,
                                                        std::shared_ptr<PickedBackup> picked,
                                                        records::BackupSource source);

// What the replacement calls once the new library is in place, before anybody else sees it (the
// library locks are held when it is open); its answer is the command's to report.
using PlacedHook = std::function<bool(const App&)>;

struct Replaced {
  library_state::RestoreOutcome outcome{};
  // The hook's answer; true without a hook.
  bool hook = true;
};

// Puts the library file at `source` in place of the library, as a restore of a backup copy does:
// refused while the library is still opening; into the open library under its locks, or by
// swapping the files of a library that failed to open, whose open then starts again. After a
// restore into the open library its status is ready and every view reloads.
[[nodiscard]] std::expected<Replaced, error::CommandError>
replace_library_with_file(const App& app, std::shared_ptr<library_state::Library> library,
                          std::shared_ptr<library_open::LibraryOpen> opening, const std::filesystem::path& source,
                          const PlacedHook& hook);

// {"outcome": "restored", "bookmarks", "previous"} and the refusals, as restore_backup answers.
[[nodiscard]] Json restore_outcome_json(const library_state::RestoreOutcome& outcome);

std::expected<Json, error::CommandError> restore_library(const App& app, std::shared_ptr<library_db::DbState> state,
                                                         std::shared_ptr<library_state::Library> library,
                                                         std::string content, transfer::RestoreMode mode);

std::expected<Json, error::CommandError> check_restore(std::shared_ptr<library_db::DbState> state, std::string content);

} // namespace tessalytack::commands
