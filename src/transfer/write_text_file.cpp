#include "transfer/write_text_file.hpp"

#include "base/try.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <utility>

namespace tessalytack::transfer {

namespace {

// A random version 4 UUID, lower-case and hyphenated.
std::string random_uuid() {
  std::random_device device;
  std::uint64_t high = (std::uint64_t{device()} << 32) | device();
  std::uint64_t low = (std::uint64_t{device()} << 32) | device();
  high = (high & ~std::uint64_t{0xF000}) | 0x4000;
  low = (low & ~(std::uint64_t{0xC} << 60)) | (std::uint64_t{0x8} << 60);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48,
                     low & 0xFFFFFFFFFFFF);
}

} // namespace

std::expected<PendingFile, IoError> PendingFile::create(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  std::filesystem::path folder = path.parent_path();
  if (folder.empty())
    folder = ".";
  std::filesystem::path temporary = folder / fmt::format(".{}.{}.tmp", name, random_uuid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(IoError::from_errno());
  return PendingFile(path, std::move(temporary), fd);
}

PendingFile::PendingFile(std::filesystem::path target, std::filesystem::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)) {
  other.temporary_.clear();
}

PendingFile::~PendingFile() {
  if (fd_ >= 0)
    ::close(fd_);
  if (!temporary_.empty())
    ::unlink(temporary_.c_str());
}

std::expected<void, IoError> PendingFile::fail(int number) {
  if (fd_ >= 0)
    ::close(std::exchange(fd_, -1));
  if (!temporary_.empty())
    ::unlink(temporary_.c_str());
  temporary_.clear();
  return std::unexpected(IoError::from_errno(number));
}

std::expected<void, IoError> PendingFile::write(std::string_view bytes) {
  if (fd_ < 0)
    return std::unexpected(IoError::from_errno(EBADF));
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t step = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (step < 0 && errno == EINTR)
      continue;
    if (step <= 0)
      return fail(step < 0 ? errno : EIO);
    written += static_cast<std::size_t>(step);
  }
  return {};
}

std::expected<void, IoError> PendingFile::finish() {
  if (fd_ < 0)
    return std::unexpected(IoError::from_errno(EBADF));
  if (::fsync(fd_) != 0)
    return fail(errno);
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0)
    return fail(errno);
  temporary_.clear();
  return {};
}

std::expected<void, IoError> write_text_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = TRY(PendingFile::create(path));
  TRY(file.write(bytes));
  return file.finish();
}

ExportProblem export_problem(const IoError& error) {
  switch (error.code.value()) {
  case EACCES:
  case EPERM:
  case EROFS:
    return ExportProblem::no_permission;
  case ENOSPC:
  case EDQUOT:
    return ExportProblem::disk_full;
  default:
    return ExportProblem::other;
  }
}

} // namespace tessalytack::transfer
