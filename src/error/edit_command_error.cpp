/*
 * Maps the failures of single edits, bulk edits and the trash to error records, each function
 * picking out its refusals first and handing the rest to the SQLite mapping.
 */
#include "error/edit_command_error.hpp"

#include "error/sqlite_error.hpp"

namespace tessalytack::error {

CommandError command_error_from_edit_error(const library::EditError& error) {
  if (error.kind == library::EditErrorKind::EmptyTitle)
    return command_error_new(ErrorCode::invalid_request, ErrorDetail::empty_title, "The title must not be empty");
  return error_from_sqlite(error.database);
}

CommandError command_error_from_bulk_error(const library::BulkError& error) {
  // The refusal is optional: when it is absent, the failure came from the database and
  // error.database describes it.
  if (!error.refusal)
    return error_from_sqlite(error.database);
  switch (*error.refusal) {
  case library::BulkRefusal::EmptyTag:
    return command_error_new(ErrorCode::invalid_request, ErrorDetail::empty_tag, "Enter a tag");
  case library::BulkRefusal::EmptyCollectionName:
    return command_error_new(ErrorCode::invalid_request, ErrorDetail::empty_collection_name, "Enter a collection name");
  }
  // Only a refusal value outside the enumerators gets here, as both cases above return.
  return error_from_sqlite(error.database);
}

CommandError command_error_from_trash_error(const library::TrashError& error) {
  if (error.kind == library::TrashErrorKind::NotInTrash)
    return command_error_new(ErrorCode::not_found, ErrorDetail::not_in_trash, "This bookmark is not in the trash");
  return error_from_sqlite(error.database);
}

} // namespace tessalytack::error
