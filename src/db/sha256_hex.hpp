// A stable, file-name-safe key derived from bytes. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessalytack::db {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

} // namespace tessalytack::db
