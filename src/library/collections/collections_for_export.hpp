// The collections as the exports write them: by uid, with each one's place among its siblings
// and its parent's uid, and the path text ("Parent › Child") of each exported collection.
// collections_for_export: blocking pool only, with the connection lock held. collection_path: any thread.
#pragma once

#include "db/connection.hpp"
#include "records/library_file.hpp"

#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::library {

// Every collection, ordered by name with ASCII letters compared without regard to case, then id.
// The order is part of the export file; the tree is carried by `parent` and `position`.
[[nodiscard]] std::expected<std::vector<records::JsonCollection>, db::DbError>
collections_for_export(db::Connection& connection);

// The path text of every record by its uid: the names from the top down, joined by " › ". A
// parent that is missing or loops back ends the path there.
[[nodiscard]] std::map<std::string, std::string> collection_path(std::span<const records::JsonCollection> collections);

} // namespace tessalytack::library
