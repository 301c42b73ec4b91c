// A new file written from the start through a 64 KiB buffer, created exclusively with owner-only
// permissions (it may hold the whole library), flushed, forced to disk and closed by its owner.
// Blocking; one thread at a time.
#pragma once

#include "base/io_error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

namespace tessalytack::archive {

// Where a ZIP writer puts its bytes.
class ByteSink {
public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual std::expected<void, IoError> write(std::span<const std::byte> bytes) = 0;
};

class OutputFile final : public ByteSink {
public:
  // Fails when the file exists (EEXIST).
  [[nodiscard]] static std::expected<OutputFile, IoError> create_new(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Closes without flushing what is still buffered.
  ~OutputFile() override;

  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::byte> bytes) override;
  [[nodiscard]] std::expected<void, IoError> flush();
  [[nodiscard]] std::expected<void, IoError> sync();
  [[nodiscard]] std::expected<void, IoError> close();

  const std::filesystem::path& path() const { return path_; }

private:
  OutputFile(int fd, std::filesystem::path path);
  std::expected<void, IoError> write_through(std::span<const std::byte> bytes);

  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<std::byte> buffer_;
};

} // namespace tessalytack::archive
