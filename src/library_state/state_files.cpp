#include "library_state/state_files.hpp"

#include "base/try.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tessalytack::library_state {

namespace {

// A file descriptor closed on every path.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // Closes now, answering close's own failure.
  [[nodiscard]] std::expected<void, IoError> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0)
      return std::unexpected(IoError::from_errno());
    return {};
  }

private:
  int fd_;
};

std::expected<void, IoError> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(IoError::from_errno());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

} // namespace

std::expected<std::optional<std::string>, IoError> read_file_if_exists(const std::filesystem::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT)
      return std::nullopt;
    return std::unexpected(IoError::at(path));
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      // A folder opens, and fails here with EISDIR.
      return std::unexpected(IoError::at(path));
    }
    if (got == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                   std::span<const std::byte> bytes) {
  if (path.has_parent_path()) {
    std::error_code failure;
    std::filesystem::create_directories(path.parent_path(), failure);
    if (failure)
      return std::unexpected(IoError{failure, path.parent_path()});
  }
  const std::filesystem::path temporary = temporary_path(path);
  ::unlink(temporary.c_str());
  // O_EXCL: a file that appeared since the unlink is not ours to write through.
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0)
    return std::unexpected(IoError::at(temporary));
  const auto at_temporary = [&temporary](std::expected<void, IoError> done) {
    if (!done)
      done.error().path = temporary;
    return done;
  };
  TRY(at_temporary(write_all(file.get(), bytes)));
  if (::fsync(file.get()) != 0)
    return std::unexpected(IoError::at(temporary));
  TRY(at_temporary(file.close()));
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return std::unexpected(IoError::at(path));
  return {};
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomically(path, std::as_bytes(std::span(text.data(), text.size())));
}

std::expected<void, IoError> remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(IoError::at(path));
  return {};
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("json.tmp");
}

std::filesystem::path set_aside_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("json.damaged");
}

void set_aside_state_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::rename(path, set_aside_path(path), ignored);
}

std::optional<std::filesystem::path> SetAsideFiles::next() {
  while (position_ < state_files_.size()) {
    std::filesystem::path candidate = set_aside_path(state_files_[position_++]);
    const auto read = read_file_if_exists(candidate);
    if (!read || read->has_value())
      return candidate;
  }
  return std::nullopt;
}

} // namespace tessalytack::library_state
