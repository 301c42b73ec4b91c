// Database failures as error records: the code the interface branches on, chosen from SQLite's
// result code, and the binding's own text as the message. Plain values; any thread.
#pragma once

#include "db/error.hpp"
#include "error/command_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tessalytack::error {

[[nodiscard]] ErrorCode error_code_for(const db::DbError& error);

[[nodiscard]] CommandError error_from_sqlite(const db::DbError& error);

// A database result with its failure turned into the error record, so command code can TRY it.
template <class T>
[[nodiscard]] std::expected<T, CommandError> from_sqlite_result(std::expected<T, db::DbError>&& result) {
  if (!result)
    return std::unexpected(error_from_sqlite(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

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
