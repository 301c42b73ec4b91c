/*
 * Collects small writes in memory and passes them to the descriptor in larger runs. The owner ends
 * with flush, sync and close in that order: sync reaches only bytes already handed to the system,
 * and close does not flush.
 */
#include "archive/output_file.hpp"

#include "base/files.hpp"
#include "base/try.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tessalytack::archive {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

} // namespace

std::expected<OutputFile, IoError> OutputFile::create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, files::kOwnerOnly);
  if (fd < 0)
    return std::unexpected(IoError::at(path));
  return OutputFile(fd, path);
}

OutputFile::OutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
  // write never lets the buffer grow past this size, and clear keeps the capacity, so the one
  // allocation serves the whole file.
  buffer_.reserve(kBufferBytes);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::expected<void, IoError> OutputFile::write_through(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd_, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR)
      continue;
    // A count of 0 sets no errno, so EIO stands in for it; looping on it might never end.
    if (count <= 0)
      return std::unexpected(IoError::at(path_, count < 0 ? errno : EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  return {};
}

std::expected<void, IoError> OutputFile::write(std::span<const std::byte> bytes) {
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    // Older bytes must go out first, or a large piece written directly would overtake them. With
    // 60 KiB buffered, a 10 KiB piece flushes the 60 and then starts the buffer anew.
    TRY(flush());
    // A piece as large as the buffer gains nothing from a copy.
    if (bytes.size() >= kBufferBytes)
      return write_through(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, IoError> OutputFile::flush() {
  TRY(write_through(buffer_));
  buffer_.clear();
  return {};
}

std::expected<void, IoError> OutputFile::sync() {
  if (::fsync(fd_) != 0)
    return std::unexpected(IoError::at(path_));
  return {};
}

std::expected<void, IoError> OutputFile::close() {
  const int fd = fd_;
  // Given up before the call, so the destructor does not close the number again even when close
  // fails.
  fd_ = -1;
  if (::close(fd) != 0)
    return std::unexpected(IoError::at(path_));
  return {};
}

} // namespace tessalytack::archive
