// Where the archive keys, salts, nonces and seals draw their random bytes. The program always
// uses the system source; only a known-answer test hands in a fixed one, through the `_with`
// forms of the sealing calls
// (known_answer_seams.hpp). Any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tessalytack::archive {

class RandomSource {
public:
  virtual ~RandomSource() = default;
  // Fills every byte; a source that cannot is fatal, never a short fill.
  virtual void fill(std::span<std::uint8_t> bytes) = 0;
};

// The operating system's source (libsodium's `randombytes_buf`).
[[nodiscard]] RandomSource& system_random();

} // namespace tessalytack::archive
