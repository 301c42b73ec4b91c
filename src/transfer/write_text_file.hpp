// Writing a file that the person chose, so that it is either complete or not there: the bytes go
// to a temporary file beside the target (".name.<uuid>.tmp"), are flushed to the device and moved
// over the target by a rename (files::replace). Touches nothing but the target's folder. Any thread.
#pragma once

#include "base/files.hpp"
#include "base/io_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace tessalytack::transfer {

// Who may read a file written where the person chose.
enum class Readers : std::uint8_t {
  // An export holds the library or a part of it: the person's alone, wherever they put it.
  owner,
  // A file made to be handed on (a list file): as the umask has it, like any file they make.
  by_umask,
};

[[nodiscard]] files::ReplaceOptions chosen_file_options(Readers readers);

// After a failure the target keeps its old contents (or stays absent) and no temporary file is left.
[[nodiscard]] std::expected<void, IoError> write_text_file(const std::filesystem::path& path, std::string_view bytes,
                                                           Readers readers = Readers::owner);

// The same write for a text made a part at a time, which then never needs to be in memory whole
// (`PendingFile::create(path, chosen_file_options(readers))`).
using PendingFile = files::Replacement;

// What a failed write of a chosen file tells the person.
enum class ExportProblem : std::uint8_t { disk_full, no_permission, in_use, other };

[[nodiscard]] ExportProblem export_problem(const IoError& error);

} // namespace tessalytack::transfer
