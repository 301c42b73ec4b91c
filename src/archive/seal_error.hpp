// The one failure of sealing, opening and key files, with the texts the person reads. Plain
// values; any thread.
#pragma once

#include "base/io_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessalytack::archive {

enum class SealErrorKind : std::uint8_t {
  WrongPassphrase,
  OtherKey, // `archive_id` is the header's key id, `key_id` the key file's
  KeyMismatch,
  UnreadableKeyFile, // `detail` says what could not be read
  NotAnArchive,
  UnsupportedVersion, // `version` is the header's byte
  Damaged,
  TooLarge,
  Io,
};

struct SealError {
  SealErrorKind kind = SealErrorKind::Damaged;
  std::string archive_id{};
  std::string key_id{};
  std::string detail{};
  std::uint8_t version = 0;
  IoError io{};

  static SealError of(SealErrorKind kind) { return SealError{.kind = kind}; }
  static SealError unreadable(std::string_view detail) {
    return SealError{.kind = SealErrorKind::UnreadableKeyFile, .detail = std::string(detail)};
  }
  static SealError other_key(std::string archive_id, std::string key_id) {
    return SealError{.kind = SealErrorKind::OtherKey, .archive_id = std::move(archive_id), .key_id = std::move(key_id)};
  }
  static SealError unsupported(std::uint8_t version) {
    return SealError{.kind = SealErrorKind::UnsupportedVersion, .version = version};
  }
  static SealError from_io(IoError io) { return SealError{.kind = SealErrorKind::Io, .io = std::move(io)}; }
};

[[nodiscard]] std::string seal_error_text(const SealError& error);

} // namespace tessalytack::archive
