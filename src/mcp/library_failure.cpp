/*
 * Turns a database error into the sentence for the assistant: a missing row gives the fixed
 * no-such-bookmark text, anything else a general sentence with the name of its error code.
 */
#include "mcp/library_failure.hpp"

#include "error/sqlite_error.hpp"

#include <fmt/format.h>

namespace tessalytack::mcp {
namespace {

std::string_view kind_name(error::ErrorCode code) {
  switch (code) {
  case error::ErrorCode::invalid_request:
    return "InvalidRequest";
  case error::ErrorCode::not_found:
    return "NotFound";
  case error::ErrorCode::conflict:
    return "Conflict";
  case error::ErrorCode::database_busy:
    return "DatabaseBusy";
  case error::ErrorCode::disk_full:
    return "DiskFull";
  case error::ErrorCode::read_only:
    return "ReadOnly";
  case error::ErrorCode::database_error:
    return "DatabaseError";
  case error::ErrorCode::internal:
    return "Internal";
  case error::ErrorCode::network:
    return "Network";
  case error::ErrorCode::not_implemented:
    return "NotImplemented";
  }
  // Catches a value outside the cases; with no default label, compilers that check enum switches
  // can still point out an unhandled code.
  return "DatabaseError";
}

} // namespace

std::string library_failure_text(const db::DbError& error) {
  // Tested on the error's kind before any code is chosen, so a missing row is not answered with
  // advice to try again.
  if (error.kind == db::DbErrorKind::NoRows)
    return std::string(kNoSuchBookmark);
  return fmt::format("Tessaly Tack could not use its library ({}). Try again later.",
                     kind_name(error::error_code_for(error)));
}

} // namespace tessalytack::mcp
