/*
 * Picks one sentence for a refused or failed collection operation; only the depth limit and the
 * database's own message vary the text.
 */
#include "library/collections/collection_error.hpp"

#include "library/collections/collection_tree.hpp"

#include <fmt/format.h>

namespace tessalytack::library {

std::string collection_error_message(const CollectionError& error) {
  switch (error.kind) {
  case CollectionErrorKind::Gone:
    return "The collection no longer exists";
  case CollectionErrorKind::InsideItself:
    return "A collection cannot go inside itself";
  case CollectionErrorKind::TooDeep:
    return fmt::format("Collections nest at most {} levels deep", kMaxCollectionDepth);
  case CollectionErrorKind::LandingElsewhere:
    return "The collection to land before is elsewhere";
  case CollectionErrorKind::EmptyName:
    return "Enter a collection name";
  case CollectionErrorKind::NameTaken:
    return "Another collection has this name";
  case CollectionErrorKind::NotAStyle:
    return "Not a colour or icon of a collection";
  // Database leaves the switch instead of returning, so error.database is read after it. A new
  // kind needs its own case here, or it would fall through to the database text as well.
  case CollectionErrorKind::Database:
    break;
  }
  return error.database.message;
}

} // namespace tessalytack::library
