// The backup destinations as the page sees them: the list, adding a folder through the folder
// picker (its first copy follows in the background), removing a destination and opening a
// folder destination in the file manager. Any thread; the picker and the file work run on the
// blocking pool.
#pragma once

#include "backup/backup_folder_state.hpp"
#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "library_state/library.hpp"
#include "records/destination_records.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::commands {

using DestinationViews = std::vector<records::DestinationView>;

std::expected<DestinationViews, error::CommandError>
get_backup_folders(std::shared_ptr<backup::BackupFolderState> destinations);

std::expected<DestinationViews, error::CommandError>
add_backup_folder(const App& app, std::shared_ptr<backup::BackupFolderState> destinations,
                  std::shared_ptr<library_state::Library> library, std::string title);

std::expected<DestinationViews, error::CommandError>
remove_backup_folder(const App& app, std::shared_ptr<backup::BackupFolderState> destinations, std::string id);

std::expected<void, error::CommandError>
open_backup_folder(const App& app, std::shared_ptr<backup::BackupFolderState> destinations, std::string id);

// The copy run for a new backup copy (every destination, or the one with `id`), on the blocking
// pool; nothing when the program keeps no destination list.
void start_destination_copies(const App& app, std::filesystem::path copy, std::optional<std::string> id = std::nullopt);

// A fresh checked copy of the library, copied into the destination with that id; a copy that
// cannot be made is one line on standard error. On the blocking pool.
void back_up_to_chosen_folder(const App& app, std::shared_ptr<library_state::Library> library, std::string id);

} // namespace tessalytack::commands
