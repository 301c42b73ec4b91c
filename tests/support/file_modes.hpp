// File modes in tests: the process's umask for a while, and the permission bits a file or folder
// has. Test thread only.
#pragma once

#include <filesystem>

namespace tessalytack::testing {

// Sets the process's umask for its lifetime. The mask is the whole process's: no other thread of
// the test may make files meanwhile.
class ScopedUmask {
public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  unsigned saved_;
};

// The permission bits of a file or folder itself (a link is not followed); fails the test and
// gives 0 when there is nothing there.
unsigned mode_bits(const std::filesystem::path& path);

} // namespace tessalytack::testing
