// The error of every fallible operation of the sync store, with the texts callers show.
// Any thread.
#pragma once

#include "db/error.hpp"

#include <string>
#include <variant>

namespace tessalytack::sync {

struct NoSyncTables {};
struct SyncOff {};
struct ReplicaMismatch {
  std::string stored;
  std::string given;
};
struct Damaged {
  std::string detail;
};

struct StoreError {
  std::variant<db::DbError, NoSyncTables, SyncOff, ReplicaMismatch, Damaged> kind;

  std::string message() const;
};

} // namespace tessalytack::sync
