/*
 * Sorts a sealing failure by its kind into an error code and optional detail, with the same text
 * as message whichever branch answers.
 */
#include "error/archive_error_record.hpp"

namespace tessalytack::error {

CommandError seal_error_record(const archive::SealError& error) {
  using archive::SealErrorKind;
  const std::string message = archive::seal_error_text(error);
  switch (error.kind) {
  case SealErrorKind::WrongPassphrase:
    return command_error_new(ErrorCode::invalid_request, ErrorDetail::wrong_passphrase, message);
  case SealErrorKind::OtherKey:
    return command_error_new(ErrorCode::invalid_request, ErrorDetail::archive_other_key, message);
  case SealErrorKind::Io:
    return command_error_new(ErrorCode::internal, std::nullopt, message);
  // These kinds leave the switch and share the archive_damaged answer below it, as would a value
  // outside the enumerators, so the function returns a record on every path.
  case SealErrorKind::KeyMismatch:
  case SealErrorKind::UnreadableKeyFile:
  case SealErrorKind::NotAnArchive:
  case SealErrorKind::UnsupportedVersion:
  case SealErrorKind::Damaged:
  case SealErrorKind::TooLarge:
    break;
  }
  return command_error_new(ErrorCode::invalid_request, ErrorDetail::archive_damaged, message);
}

} // namespace tessalytack::error
