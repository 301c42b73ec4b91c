// Files the page imports without ever holding their path: a pick remembers the chosen file and
// answers its name, size and first 64 KiB as text; a later read takes the whole file as text, up
// to the size the page allows for that kind of file, once per pick. A browser bookmark file is
// read here instead and kept, read, for the import the page asks for next. Any thread.
#pragma once

#include "base/guarded.hpp"
#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "transfer/bookmark_file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessalytack::commands {

// The remembered file, set only by a successful pick and emptied by every pick, read and forget;
// and the bookmark file last read for a preview, kept until a pick, a forget or its import.
struct PickedImportFile {
  Guarded<std::optional<std::filesystem::path>> path;
  Guarded<std::shared_ptr<const transfer::BookmarkFile>> bookmarks;
};

// No file above this is remembered or read.
inline constexpr std::uint64_t kImportFileLimit = 268'435'456;
inline constexpr std::size_t kImportHeadBytes = 65'536;

// Valid UTF-8 as it is, each invalid sequence as U+FFFD.
[[nodiscard]] std::string bytes_to_text(std::string_view bytes);

// Remembers `path` when it is a readable file within the limit: "picked" with its name, size and
// head, or "too_big" with its name; a file that cannot be read is the internal error.
std::expected<Json, error::CommandError> remember_picked_import(PickedImportFile& picked,
                                                                const std::filesystem::path& path);

std::expected<Json, error::CommandError> pick_import_file(const App& app, std::shared_ptr<PickedImportFile> picked);
std::expected<Json, error::CommandError> read_picked_import(std::shared_ptr<PickedImportFile> picked,
                                                            std::uint64_t cap);
// Takes the remembered file (it is forgotten whatever follows) and reads it whole on the blocking
// pool: its text, or none when it is above `cap` or grew above it while read.
std::expected<std::optional<std::string>, error::CommandError> read_picked_text(PickedImportFile& picked,
                                                                                std::uint64_t cap);
std::expected<void, error::CommandError> forget_picked_import(std::shared_ptr<PickedImportFile> picked);

} // namespace tessalytack::commands
