// libsodium, started once for the process, and the operating system's random bytes through it:
// the one source of the archive keys, salts and nonces and of the sync wire's keys. Any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tessalytack {

// Starts the library on the first call. A library that cannot start (no system random source)
// ends the program: no key, nonce or salt could be made safely after that.
void ensure_sodium();

// Fills every byte; never a short fill.
void system_random_bytes(std::span<std::uint8_t> bytes);

} // namespace tessalytack
