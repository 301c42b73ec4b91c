/*
 * Starts libsodium on first use and aborts the process on failure, so random bytes are drawn only
 * after a successful start.
 */
#include "base/sodium.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace tessalytack {

void ensure_sodium() {
  // sodium_init gives 1 when already started, so only negatives fail.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("Tessaly Tack: the system random source failed\n", stderr);
    std::abort();
  }
}

void system_random_bytes(std::span<std::uint8_t> bytes) {
  ensure_sodium();
  randombytes_buf(bytes.data(), bytes.size());
}

} // namespace tessalytack
