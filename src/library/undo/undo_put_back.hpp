// Writing an undo's earlier values back into the bookmark rows, change by change in the entry's
// order. Used by the undo with the connection lock held and its transaction open.
#pragma once

#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"

#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_set>
#include <vector>

namespace tessalytack::library {

// Each written bookmark gets the changed columns' earlier values, `updated_at` = now and
// `revision` + 1, then its earlier tags. A run of consecutive changes that set the same columns
// (and not the address) is written by one statement: one UPDATE per row costs about three times
// the row's own index upkeep, and a bulk change's undo holds up to a hundred thousand rows.
class PutBacks {
public:
  PutBacks(db::Connection& connection, std::string now) : connection_(connection), now_(std::move(now)) {}

  [[nodiscard]] std::expected<void, db::DbError> add(const JournalChange& change);
  // Writes what is still held; call once after the last change.
  [[nodiscard]] std::expected<void, db::DbError> finish();

private:
  using Columns = std::bitset<16>;

  [[nodiscard]] std::expected<void, db::DbError> put_back_one(const JournalChange& change);
  [[nodiscard]] std::expected<void, db::DbError> set_tags(const JournalChange& change);

  db::Connection& connection_;
  std::string now_;
  // The run being gathered: its columns, its rows as JSON array elements and its changes.
  Columns columns_;
  std::string rows_;
  std::vector<const JournalChange*> batch_;
  std::unordered_set<std::int64_t> ids_;
};

} // namespace tessalytack::library
