// The library's backup copies as the page sees them: the list of the backups folder, a copy made
// now, a copy saved where the person chooses, and the totals. Any thread; the file work and the
// dialog run on the blocking pool (the totals are read where the call arrives).
#pragma once

#include "commands/app.hpp"
#include "commands/transfer/last_export.hpp"
#include "error/command_error.hpp"
#include "library_state/library.hpp"
#include "records/backup_records.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tessalytack::commands {

// "tessaly-tack-backup-YYYY-MM-DD.db", the date of `now` in the local time zone.
[[nodiscard]] std::string backup_copy_file_name(std::chrono::system_clock::time_point now);

std::expected<std::vector<records::BackupEntry>, error::CommandError>
list_backups(std::shared_ptr<library_state::Library> library);
std::expected<records::DataSummary, error::CommandError> back_up_now(const App& app,
                                                                     std::shared_ptr<library_state::Library> library);
std::expected<Json, error::CommandError>
save_backup_copy(const App& app, std::shared_ptr<library_state::Library> library, std::shared_ptr<LastExport> last);
std::expected<records::DataSummary, error::CommandError>
get_data_summary(std::shared_ptr<library_state::Library> library);

} // namespace tessalytack::commands
