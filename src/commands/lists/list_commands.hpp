// The commands of shareable lists: building a list from the library, saving it to a file the
// person chooses, previewing a list against the library and applying it. Task bodies; the
// reading, the dialog, the file and the database work each run on the blocking pool.
#pragma once

#include "commands/app.hpp"
#include "commands/transfer/last_export.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "records/list_records.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessalytack::commands {

std::expected<records::BundleListResult, error::CommandError>
build_bundle_list(const App& app, std::shared_ptr<library_db::DbState> state, records::BundleModel model);

// The outcome of the save dialog and the write; a text that is no list is refused before it.
std::expected<Json, error::CommandError> save_list(const App& app, std::shared_ptr<LastExport> last, std::string text,
                                                   std::string id, std::optional<std::string> name);

std::expected<records::ListPreviewOutcome, error::CommandError> preview_list(std::shared_ptr<library_db::DbState> state,
                                                                             std::string text, std::string source);

std::expected<records::ImportListReport, error::CommandError> import_list(const App& app,
                                                                          std::shared_ptr<library_db::DbState> state,
                                                                          std::string text,
                                                                          records::ListImportOptions options);

} // namespace tessalytack::commands
