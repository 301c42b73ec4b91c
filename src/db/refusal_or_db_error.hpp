// The error of an operation that either refuses for a reason of its own or fails in the
// database: the reason (Kind::Database for a failure), and that failure. Plain value; any thread.
#pragma once

#include "db/error.hpp"

#include <utility>

namespace tessalytack::db {

template <class Kind> struct RefusalOrDbError {
  Kind kind = Kind::Database;
  DbError database; // only for kind Database

  RefusalOrDbError(Kind refused) : kind(refused) {}
  RefusalOrDbError(DbError error) : database(std::move(error)) {}
};

} // namespace tessalytack::db
