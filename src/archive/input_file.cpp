/*
 * Opens a file read-only and hands its bytes out in pieces. read_some makes one successful read of
 * whatever size the system gives; read_to_fill repeats it until the buffer is full. The object
 * owns the descriptor from open to destruction.
 */
#include "archive/input_file.hpp"

#include "base/try.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tessalytack::archive {

std::expected<InputFile, IoError> InputFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(IoError::at(path));
  return InputFile(fd, path);
}

// The source gets -1, which its destructor skips; otherwise the descriptor would be closed twice.
InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

InputFile::~InputFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::expected<std::size_t, IoError> InputFile::read_some(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count >= 0)
      return static_cast<std::size_t>(count);
    if (errno != EINTR)
      return std::unexpected(IoError::at(path_));
  }
}

std::expected<std::size_t, IoError> InputFile::read_to_fill(std::span<std::byte> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // A short count is not the end: the next round asks for the rest, and just a count of 0 ends
    // the loop early.
    const std::size_t count = TRY(read_some(buffer.subspan(filled)));
    if (count == 0)
      break;
    filled += count;
  }
  return filled;
}

} // namespace tessalytack::archive
