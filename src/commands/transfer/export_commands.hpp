// Exporting the library, or a selection of its bookmarks, to a file the person chooses in a save
// dialog: the file is made while the library is locked (the JSON library file straight into the
// temporary file, the others in memory), and appears whole or not at all. Any thread; the dialog,
// the build and the write run one after the other on the blocking pool.
#pragma once

#include "commands/app.hpp"
#include "commands/transfer/last_export.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "records/library_file.hpp"
#include "transfer/write_text_file.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::commands {

// "tessaly-tack-[selected-]YYYY-MM-DD.<format>", the date of `now` in the local time zone.
[[nodiscard]] std::string export_file_name(records::ExportFormat format, bool selection,
                                           std::chrono::system_clock::time_point now);

// ";" where the locale writes numbers with a decimal comma, else ",".
[[nodiscard]] std::string csv_separator_from_locale();

// Writes a file the person chose whole or not at all and remembers it as the last export: the
// "saved" outcome with `count`, or "failed" with the problem, the file's name and its folder.
std::expected<Json, error::CommandError> write_chosen_file(LastExport& last, const std::filesystem::path& chosen,
                                                           std::string_view text, std::uint32_t count,
                                                           transfer::Readers readers);

std::expected<Json, error::CommandError> export_library(const App& app, std::shared_ptr<library_db::DbState> state,
                                                        std::shared_ptr<LastExport> last, records::ExportFormat format,
                                                        std::optional<records::CsvColumns> columns,
                                                        std::optional<std::vector<std::int64_t>> ids);

} // namespace tessalytack::commands
