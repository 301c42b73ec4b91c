/*
 * Swaps the process umask for a scope and reads permission bits with lstat.
 */
#include "support/file_modes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tessalytack::testing {

ScopedUmask::ScopedUmask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(saved_)); }

unsigned mode_bits(const std::filesystem::path& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) {
    ADD_FAILURE() << "nothing at " << path;
    return 0;
  }
  // Drops the file type but keeps setuid, setgid and sticky: 0100644 gives 0644.
  return facts.st_mode & 07777;
}

} // namespace tessalytack::testing
