// Writing a file that the person chose, so that it is either complete or not there: the bytes go
// to a temporary file beside the target (".name.<uuid>.tmp"), are flushed to the device and moved
// over the target by a rename. Touches nothing but the target's folder. Any thread.
#pragma once

#include "base/io_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace tessalytack::transfer {

// After a failure the target keeps its old contents (or stays absent) and no temporary file is left.
[[nodiscard]] std::expected<void, IoError> write_text_file(const std::filesystem::path& path, std::string_view bytes);

// The same write for a text made a part at a time, which then never needs to be in memory whole:
// each part goes to the temporary file as it comes, and `finish` puts the file in the target's
// place. Dropped before `finish` succeeds, or after a failed call, it removes the temporary file.
class PendingFile {
public:
  [[nodiscard]] static std::expected<PendingFile, IoError> create(const std::filesystem::path& path);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  [[nodiscard]] std::expected<void, IoError> write(std::string_view bytes);
  // Flushes the file to the device, closes it and renames it over the target.
  [[nodiscard]] std::expected<void, IoError> finish();

private:
  PendingFile(std::filesystem::path target, std::filesystem::path temporary, int fd);
  std::expected<void, IoError> fail(int number);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
};

// What a failed write of a chosen file tells the person.
enum class ExportProblem : std::uint8_t { disk_full, no_permission, in_use, other };

[[nodiscard]] ExportProblem export_problem(const IoError& error);

} // namespace tessalytack::transfer
