/*
 * Makes folders and files with owner-only mode bits given at creation, or strips the other bits
 * from an existing file, through direct POSIX calls. Failures of mkdir and open come back as the
 * errno they left.
 */
#include "base/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessalytack {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

} // namespace

std::error_code create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty())
    return {};
  struct stat metadata {};
  if (::stat(folder.c_str(), &metadata) == 0)
    return S_ISDIR(metadata.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  // Parents come first, because mkdir makes one level only: for "/a/b/c" with "/a" present, the
  // recursion stops at "/a", then makes "/a/b" and "/a/b/c".
  const std::filesystem::path parent = folder.parent_path();
  if (parent != folder)
    if (const std::error_code failed = create_private_folders(parent))
      return failed;
  // Another process may make the same folder at the same moment.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return last_error();
  return {};
}

std::error_code create_private_file(const std::filesystem::path& file) {
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0)
    return last_error();
  ::close(descriptor);
  return {};
}

void keep_file_private(const std::filesystem::path& file) {
  struct stat metadata {};
  // A mode of 0644 has bits in 077 and becomes 0600 below; 0600 returns here untouched.
  if (::stat(file.c_str(), &metadata) != 0 || (metadata.st_mode & 077) == 0 || metadata.st_uid != ::geteuid())
    return;
  (void)::chmod(file.c_str(), metadata.st_mode & 07700);
}

} // namespace tessalytack
