#include "transfer/write_text_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <unistd.h>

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

std::expected<void, IoError> write_text_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string name = path.filename().string();
  std::filesystem::path folder = path.parent_path();
  if (folder.empty())
    folder = ".";
  const std::filesystem::path temporary = folder / fmt::format(".{}.{}.tmp", name, random_uuid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(IoError::from_errno());
  const auto fail = [&](int number) -> std::expected<void, IoError> {
    if (fd >= 0)
      ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(IoError::from_errno(number));
  };
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t step = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (step < 0 && errno == EINTR)
      continue;
    if (step <= 0)
      return fail(step < 0 ? errno : EIO);
    written += static_cast<std::size_t>(step);
  }
  if (::fsync(fd) != 0)
    return fail(errno);
  if (::close(fd) != 0) {
    const int number = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(IoError::from_errno(number));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int number = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(IoError::from_errno(number));
  }
  return {};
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
