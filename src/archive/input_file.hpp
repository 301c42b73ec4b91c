// A file read from the start in pieces: an owned descriptor whose reads fill the buffer unless
// the file ends first. Blocking; one thread at a time.
#pragma once

#include "base/io_error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>

namespace tessalytack::archive {

class InputFile {
public:
  [[nodiscard]] static std::expected<InputFile, IoError> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads until the buffer is full or the file ends (interrupted reads are retried); answers
  // the count.
  [[nodiscard]] std::expected<std::size_t, IoError> read_to_fill(std::span<std::byte> buffer);
  [[nodiscard]] std::expected<std::size_t, IoError> read_to_fill(std::span<std::uint8_t> buffer) {
    return read_to_fill(std::as_writable_bytes(buffer));
  }
  // One read of up to the buffer's size; 0 at the end.
  [[nodiscard]] std::expected<std::size_t, IoError> read_some(std::span<std::byte> buffer);

  int descriptor() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

private:
  InputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

} // namespace tessalytack::archive
