/*
 * Turns a collection failure into an error record by its kind: refusals go through one small
 * lambda that adds the collection's own message, while a database failure is passed to the SQLite
 * mapping.
 */
#include "error/collection_command_error.hpp"

#include "error/sqlite_error.hpp"

namespace tessalytack::error {

CommandError command_error_from_collection_error(const library::CollectionError& error) {
  using Kind = library::CollectionErrorKind;
  // Captures the error by reference, which is sound because the lambda is only called before this
  // function returns.
  const auto refused = [&](ErrorCode code, std::optional<ErrorDetail> detail) {
    return command_error_new(code, detail, library::collection_error_message(error));
  };
  switch (error.kind) {
  case Kind::Database:
    return error_from_sqlite(error.database);
  case Kind::Gone:
    return refused(ErrorCode::not_found, std::nullopt);
  case Kind::InsideItself:
    return refused(ErrorCode::invalid_request, ErrorDetail::collection_inside_itself);
  case Kind::TooDeep:
    return refused(ErrorCode::invalid_request, ErrorDetail::collection_too_deep);
  case Kind::LandingElsewhere:
    return refused(ErrorCode::invalid_request, std::nullopt);
  case Kind::EmptyName:
    return refused(ErrorCode::invalid_request, ErrorDetail::empty_collection_name);
  case Kind::NameTaken:
    return refused(ErrorCode::conflict, ErrorDetail::collection_name_taken);
  case Kind::NotAStyle:
    return refused(ErrorCode::invalid_request, std::nullopt);
  }
  // Reached only by a kind outside the enumerators, since each case above returns; it is then read
  // as a database failure.
  return error_from_sqlite(error.database);
}

} // namespace tessalytack::error
