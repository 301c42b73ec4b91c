/*
 * Gives each kind of SealError its sentence, reading just the fields that belong to that kind; the
 * factories in the header fill them.
 */
#include "archive/seal_error.hpp"

#include <fmt/format.h>

namespace tessalytack::archive {

std::string seal_error_text(const SealError& error) {
  switch (error.kind) {
  case SealErrorKind::WrongPassphrase:
    return "wrong passphrase";
  case SealErrorKind::OtherKey:
    return fmt::format("the archive is sealed to key {}, not {}", error.archive_id, error.key_id);
  case SealErrorKind::KeyMismatch:
    return "the key file's id does not match its key";
  case SealErrorKind::UnreadableKeyFile:
    return fmt::format("unreadable key file: {}", error.detail);
  case SealErrorKind::NotAnArchive:
    return "not a Tessaly Tack archive";
  case SealErrorKind::UnsupportedVersion:
    // fmt prints an unsigned 8-bit value as a number, so byte 2 reads "archive version 2 is not
    // supported".
    return fmt::format("archive version {} is not supported", error.version);
  case SealErrorKind::Damaged:
    return "the archive is damaged";
  case SealErrorKind::TooLarge:
    return "the file is too large to seal";
  case SealErrorKind::Io:
    return error.io.describe();
  }
  // A kind outside the enumeration reads as damaged.
  return "the archive is damaged";
}

} // namespace tessalytack::archive
