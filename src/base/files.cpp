/*
 * Reads and replaces whole files with POSIX calls and tightens permissions on private ones. A
 * replacement runs through create, write and finish on one object that owns a descriptor and a
 * temporary path; a failed step drops both through the same clean-up that the destructor uses. The
 * one-call replace functions drive that sequence for content already in memory. The private-file
 * helpers work on the path directly, without a temporary file.
 */
#include "base/files.hpp"

#include "base/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

namespace tessalytack::files {

namespace {

// A random version 4 UUID, lower-case and hyphenated.
std::string random_uuid() {
  std::random_device device;
  std::uint64_t high = (std::uint64_t{device()} << 32) | device();
  std::uint64_t low = (std::uint64_t{device()} << 32) | device();
  // Bits 12 to 15 become 4, the version, so the third group always starts with 4.
  high = (high & ~std::uint64_t{0xF000}) | 0x4000;
  // The top two bits become binary 10, the variant. A leading hex digit f turns into b: f without
  // its two high bits is 3, and 3 with 8 added is b.
  low = (low & ~(std::uint64_t{0xC} << 60)) | (std::uint64_t{0x8} << 60);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48,
                     low & 0xFFFFFFFFFFFF);
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare name such as "notes.txt" has an empty parent, which cannot be opened as a folder; "."
  // stands for the same place.
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Writes every byte, going on after a short write.
std::expected<void, IoError> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t step = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (step < 0 && errno == EINTR)
      continue;
    // A write of nothing sets no errno, so EIO is reported; going on instead could loop for ever.
    if (step <= 0)
      return std::unexpected(IoError::at(path, step < 0 ? errno : EIO));
    written += static_cast<std::size_t>(step);
  }
  return {};
}

} // namespace

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  const Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.get() < 0 || ::fsync(opened.get()) != 0)
    return std::unexpected(IoError::at(folder));
  return {};
}

std::expected<std::string, IoError> read(const std::filesystem::path& path, std::size_t limit) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return std::unexpected(IoError::at(path));
  // Read at the file's size in one go: a growing buffer would copy a large file several times.
  struct stat facts {};
  // The size is only a hint. When it is unknown or zero the buffer starts empty and grows in the
  // loop, so files that report no size are still read.
  const std::size_t expected =
      ::fstat(file.get(), &facts) == 0 && facts.st_size > 0 ? static_cast<std::size_t>(facts.st_size) : 0;
  std::string content(std::min(expected, limit), '\0');
  std::size_t got = 0;
  for (;;) {
    // A file that grew since its size was taken is read to its end.
    if (got == content.size()) {
      // Reaching the limit is a normal end, and a limit of 0 gives an empty text without a read.
      if (got >= limit)
        break;
      // A 10-byte file without a limit fills the buffer at once, grows it to 16394 and then reads
      // 0, which confirms the end.
      content.resize(std::min(limit, got + std::size_t{16384}));
    }
    const ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // A folder opens, and fails here with EISDIR.
      return std::unexpected(IoError::at(path));
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that were never read into.
  content.resize(got);
  return content;
}

std::expected<std::optional<std::string>, IoError> read_if_exists(const std::filesystem::path& path) {
  auto content = read(path);
  // Only a missing file counts as none; a refused permission or a folder in its place stays a
  // failure.
  if (!content && content.error().code == std::errc::no_such_file_or_directory)
    return std::nullopt;
  if (!content)
    return std::unexpected(std::move(content).error());
  return std::move(*content);
}

std::expected<Replacement, IoError> Replacement::create(const std::filesystem::path& path,
                                                        const ReplaceOptions& options) {
  if (options.folders == MissingFolders::create && path.has_parent_path()) {
    std::error_code failure;
    std::filesystem::create_directories(path.parent_path(), failure);
    if (failure)
      return std::unexpected(IoError{failure, path.parent_path()});
  }
  // An unnamed temporary gets a random name, so two replacements of one target do not share it. It
  // lies in the target's folder, since a rename cannot cross file systems.
  std::filesystem::path temporary = options.temporary;
  if (temporary.empty())
    temporary = folder_of(path) / fmt::format(".{}.{}.tmp", path.filename().string(), random_uuid());
  else
    ::unlink(temporary.c_str());
  // O_EXCL: a file that appeared since the unlink is not ours to write through.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode.value_or(0666));
  if (fd < 0)
    return std::unexpected(IoError::at(temporary));
  // From here the object owns the descriptor and the temporary file, so a later failure cleans up
  // both.
  Replacement made(path, std::move(temporary), fd, options);
  // The umask may have taken bits off the mode given to open; fchmod sets it exactly.
  if (options.mode && ::fchmod(fd, *options.mode) != 0)
    return made.fail(IoError::at(made.temporary_));
  return made;
}

Replacement::Replacement(std::filesystem::path target, std::filesystem::path temporary, int fd,
                         const ReplaceOptions& options)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd), after_failure_(options.after_failure),
      flush_(options.flush) {}

Replacement::Replacement(Replacement&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)),
      after_failure_(other.after_failure_), flush_(other.flush_) {
  // A moved-from path has no guaranteed value. Clearing it, with the descriptor at -1, keeps the
  // old object's destructor from unlinking the file the new one is still writing.
  other.temporary_.clear();
}

Replacement::~Replacement() { abandon(); }

// Can run repeatedly: the descriptor becomes -1 and the path empty, so a second call, such as the
// destructor's after a failure, does nothing.
void Replacement::abandon() {
  if (fd_ >= 0)
    ::close(std::exchange(fd_, -1));
  if (!temporary_.empty() && after_failure_ == AfterFailure::remove_temporary)
    ::unlink(temporary_.c_str());
  temporary_.clear();
}

// Callers build the error before this runs, because abandon clears the temporary path and its
// system calls may change errno.
std::unexpected<IoError> Replacement::fail(IoError error) {
  abandon();
  return std::unexpected(std::move(error));
}

std::expected<void, IoError> Replacement::write(std::string_view bytes) {
  // The descriptor is -1 after a failed call, a finish or a move, so a later write is refused with
  // EBADF.
  if (fd_ < 0)
    return std::unexpected(IoError::at(target_, EBADF));
  if (auto written = write_all(fd_, bytes, temporary_); !written)
    return fail(std::move(written).error());
  return {};
}

std::expected<void, IoError> Replacement::finish() {
  if (fd_ < 0)
    return std::unexpected(IoError::at(target_, EBADF));
  // The content must be on the disk before the rename; otherwise a power cut could leave the
  // target's name on a file with missing data.
  if (flush_ == Flush::to_disk && ::fsync(fd_) != 0)
    return fail(IoError::at(temporary_));
  // The descriptor is given up before the result is known, so a failed close is never repeated on
  // a number that may already be reused.
  if (::close(std::exchange(fd_, -1)) != 0)
    return fail(IoError::at(temporary_));
  if (::rename(temporary_.c_str(), target_.c_str()) != 0)
    return fail(IoError::at(target_));
  // The temporary name is gone after the rename; the empty path tells the destructor that nothing
  // is left to unlink.
  temporary_.clear();
  if (flush_ == Flush::none)
    return {};
  // The rename itself is on the disk only once the folder is.
  return sync_folder(folder_of(target_));
}

std::expected<void, IoError> replace(const std::filesystem::path& path, std::string_view text,
                                     const ReplaceOptions& options) {
  auto file = Replacement::create(path, options);
  if (!file)
    return std::unexpected(std::move(file).error());
  // Returning early is enough, since the failed write has already closed and dealt with the
  // temporary file.
  if (auto written = file->write(text); !written)
    return written;
  return file->finish();
}

std::expected<void, IoError> replace(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                     const ReplaceOptions& options) {
  return replace(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

// Works upwards first: for a/b/c with only a present, it recurses to a, then makes b and then c on
// the way back. A stat failure other than a missing folder is not reported here but shows up in
// mkdir.
std::error_code create_private_folders(const std::filesystem::path& folder) {
  // The parent of a relative path's first part is empty, which ends the recursion.
  if (folder.empty())
    return {};
  struct stat metadata {};
  if (::stat(folder.c_str(), &metadata) == 0)
    return S_ISDIR(metadata.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  const std::filesystem::path parent = folder.parent_path();
  // The root is its own parent, so this stops an endless recursion there.
  if (parent != folder)
    if (const std::error_code failed = create_private_folders(parent))
      return failed;
  // Another process may make the same folder at the same moment.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return {errno, std::generic_category()};
  return {};
}

std::error_code create_private_file(const std::filesystem::path& file) {
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0)
    return {errno, std::generic_category()};
  ::close(descriptor);
  return {};
}

void keep_file_private(const std::filesystem::path& file) {
  struct stat metadata {};
  // Mode 0644 has bits in 077 and becomes 0600, while 0600 is left alone. The mask 07700 keeps the
  // owner's and the special bits.
  if (::stat(file.c_str(), &metadata) != 0 || (metadata.st_mode & 077) == 0 || metadata.st_uid != ::geteuid())
    return;
  (void)::chmod(file.c_str(), metadata.st_mode & 07700);
}

void keep_folder_private(const std::filesystem::path& folder) {
  struct stat metadata {};
  // lstat looks at a link itself, which is then no folder and is skipped. The comparison includes
  // the special bits, so 01700 is also reset to 0700.
  if (::lstat(folder.c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode) || metadata.st_uid != ::geteuid() ||
      (metadata.st_mode & 07777) == 0700)
    return;
  (void)::chmod(folder.c_str(), 0700);
}

std::expected<void, IoError> write_private_file(const std::filesystem::path& file, std::string_view bytes) {
  // With O_NOFOLLOW a symbolic link as the last part of the path fails the open. An existing file
  // is emptied here, and the new bytes go in only after its mode has been set.
  const Descriptor opened(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (opened.get() < 0)
    return std::unexpected(IoError::at(file));
  // A file that was there before keeps its mode through O_CREAT.
  if (::fchmod(opened.get(), 0600) != 0)
    return std::unexpected(IoError::at(file));
  return write_all(opened.get(), bytes, file);
}

} // namespace tessalytack::files
