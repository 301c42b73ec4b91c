// The one error of the collection operations (create, rename, restyle, move): what was refused,
// or the database error that stopped it. Any thread.
#pragma once

#include "db/refusal_or_db_error.hpp"

#include <string>

namespace tessalytack::library {

enum class CollectionErrorKind {
  Gone,             // the collection (or the parent asked for) no longer exists
  InsideItself,     // a move into the collection itself or below it
  TooDeep,          // the tree would go deeper than kMaxCollectionDepth
  LandingElsewhere, // `before` names no sibling at the new place
  EmptyName,        // a name of white space only
  NameTaken,        // another collection has the name, ignoring case
  NotAStyle,        // a colour or icon outside the lists
  Database,
};

using CollectionError = db::RefusalOrDbError<CollectionErrorKind>;

// The sentence for the person: a fixed text per kind, the database's own text for Database.
[[nodiscard]] std::string collection_error_message(const CollectionError& error);

} // namespace tessalytack::library
