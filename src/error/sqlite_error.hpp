// Database failures as error records: the code the interface branches on, chosen from SQLite's
// result code, and the binding's own text as the message. Plain values; any thread.
#pragma once

#include "db/error.hpp"
#include "error/command_error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tessalytack::error {

[[nodiscard]] ErrorCode error_code_for(const db::DbError& error);

[[nodiscard]] CommandError error_from_sqlite(const db::DbError& error);

// The capture channel's failure record: what its answer line carries.
struct CaptureFailure {
  std::string message;
  std::string error; // the fixed error word
  std::uint16_t status = 500;
  ErrorCode code = ErrorCode::internal;
  std::optional<ErrorDetail> detail;

  friend bool operator==(const CaptureFailure&, const CaptureFailure&) = default;
};

// Always the word "database_error" and status 500; the code as error_from_sqlite chooses it.
[[nodiscard]] CaptureFailure capture_error_from_sqlite(const db::DbError& error);

} // namespace tessalytack::error
