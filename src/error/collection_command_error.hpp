// The collection operations' failures as error records: the refusals keep their own sentences
// and, where the interface acts on them, a detail; a database failure goes by its SQLite code.
// Plain values; any thread.
#pragma once

#include "error/command_error.hpp"
#include "library/collections/collection_error.hpp"

namespace tessalytack::error {

[[nodiscard]] CommandError command_error_from_collection_error(const library::CollectionError& error);

} // namespace tessalytack::error
