// The bookmark edits' refusals as error records, each with the sentence and detail the
// interface shows for it; a database failure goes by its SQLite code. Plain values; any thread.
#pragma once

#include "error/command_error.hpp"
#include "library/bookmarks/bulk.hpp"
#include "library/bookmarks/edits.hpp"
#include "library/bookmarks/trash.hpp"

namespace tessalytack::error {

[[nodiscard]] CommandError command_error_from_edit_error(const library::EditError& error);
[[nodiscard]] CommandError command_error_from_bulk_error(const library::BulkError& error);
[[nodiscard]] CommandError command_error_from_trash_error(const library::TrashError& error);

} // namespace tessalytack::error
