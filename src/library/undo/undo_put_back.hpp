// Writing an undo's earlier values back into the bookmark rows, change by change in the entry's
// order. Used by the undo with the connection lock held and its transaction open.
#pragma once

#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "records/library.hpp"

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessalytack::library {

// Each written bookmark gets the changed columns' earlier values, `updated_at` = now and
// `revision` + 1, then its earlier tags. The changes that set the same columns (and not the
// address) are gathered and written by one statement, and the tags of all gathered changes by
// one more pair: one UPDATE per row costs about three times the row's own index upkeep, and a
// bulk change's undo holds up to a hundred thousand rows. The bookmarks' writes do not depend on
// each other, so gathering them out of order changes nothing; a bookmark met twice, or an
// address change (the address is unique), first writes all that is gathered.
class PutBacks {
public:
  PutBacks(db::Connection& connection, std::string now) : connection_(connection), now_(std::move(now)) {}

  [[nodiscard]] std::expected<void, db::DbError> add(const JournalChange& change);
  // Writes what is still held; call once after the last change.
  [[nodiscard]] std::expected<void, db::DbError> finish();

  // Every bookmark written, once each, in the order first written, as its last write left its
  // row (the tags are not read): the writes answer their rows, so the undo need not read ten
  // thousand bookmarks again. Columns that other statements set afterwards (the sort keys after
  // a title or address) are not in it.
  [[nodiscard]] std::vector<records::Bookmark>& written() { return written_; }

  // The tags of the bookmarks whose tags were put back, each list in the order the library made
  // its tags (by tag id), as a read of them would give it; none when a bookmark's tags were put
  // back one by one, which gathers no such list.
  [[nodiscard]] std::optional<std::unordered_map<std::int64_t, std::vector<std::string>>>& tags_put_back() {
    return tags_put_back_;
  }

private:
  using Columns = std::bitset<16>;

  [[nodiscard]] std::expected<void, db::DbError> put_back_one(const JournalChange& change);
  [[nodiscard]] std::expected<void, db::DbError> set_tags(const JournalChange& change);
  [[nodiscard]] std::expected<void, db::DbError> keep_rows(db::Statement& statement);

  db::Connection& connection_;
  std::string now_;
  // The changes gathered for one set of columns, with their rows as JSON array elements.
  struct Run {
    Columns columns;
    std::string rows;
    std::vector<const JournalChange*> changes;
  };
  // In the order their columns first came up.
  std::vector<Run> runs_;
  std::unordered_map<unsigned long, std::size_t> run_of_columns_;
  std::unordered_set<std::int64_t> ids_;
  std::vector<records::Bookmark> written_;
  std::unordered_map<std::int64_t, std::size_t> written_at_;
  std::optional<std::unordered_map<std::int64_t, std::vector<std::string>>> tags_put_back_{std::in_place};
};

} // namespace tessalytack::library
