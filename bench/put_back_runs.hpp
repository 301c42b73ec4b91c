// What a same-schema floor needs to put back what the library's undo puts back: the rows of a
// bulk change gathered into runs that write the same columns (as the undo gathers them), read
// from the library's state before the change, and the statements that write such a run; and the
// one way a floor runs its statements as a change.
#pragma once

#include "base/try.hpp"
#include "db/connection.hpp"
#include "library/bookmarks/change_room.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::bench {

// The live rows among ?1 that meet `where`, in rising id order, as one JSON array: their ids, or
// with `pairs` their [id, collection] pairs.
inline std::string run_of(std::string_view where, bool pairs = false) {
  return fmt::format("SELECT json_group_array({}) FROM (SELECT id, collection_id FROM bookmarks"
                     " WHERE id IN (SELECT value FROM json_each(?1)) AND deleted_at IS NULL AND {} ORDER BY id)",
                     pairs ? "json_array(id, collection_id)" : "id", where);
}

// A put-back of each row's own earlier collection, with `assignments`, from the run of
// [id, collection] pairs in the parameter named, in the run's order; the rows answered.
inline std::string collections_put_back(std::string_view assignments, std::string_view pairs) {
  return fmt::format("UPDATE bookmarks SET collection_id = v.value->>1, {}updated_at = ?2, revision = revision + 1"
                     " FROM json_each({}) AS v WHERE bookmarks.id = v.value->>0 RETURNING *",
                     assignments, pairs);
}

// The runs of a bulk tag's undo: the rows untriaged before get that back, the others only their
// stamp.
inline std::vector<std::string> tag_undo_runs() {
  return {run_of("triaged_at IS NULL"), run_of("triaged_at IS NOT NULL")};
}

// The runs of the undo of a move into `collection`: each row moved gets its own earlier
// collection, and the rows untriaged before that too.
inline std::vector<std::string> move_undo_runs(std::int64_t collection) {
  const std::string away = fmt::format("collection_id IS NOT {}", collection);
  return {run_of("triaged_at IS NOT NULL AND " + away, true), run_of("triaged_at IS NULL AND " + away, true),
          run_of(fmt::format("triaged_at IS NULL AND collection_id IS {}", collection))};
}

// Runs a floor's statements as one change, in the room the library's own change of `rows`
// bookmarks has. Each statement gets the ids as ?1, the time as ?2, the floor's tag as ?3 and the
// runs of the earlier state as ?4 on, as far as it names them; every row it answers is read, and
// their number is the answer.
inline std::size_t run_floor_change(db::Connection& connection, const std::vector<std::string>& statements,
                                    const std::string& ids, const std::string& now, std::int64_t tag_id,
                                    const std::vector<std::string>& runs, std::size_t rows) {
  const library::ChangeRoom room = MUST(library::ChangeRoom::open(connection, rows));
  MUST(connection.execute_batch("BEGIN IMMEDIATE"));
  std::size_t answered = 0;
  for (const std::string& sql : statements) {
    db::Statement statement = MUST(connection.prepare(sql));
    for (int at = 1; at <= statement.parameter_count(); ++at)
      MUST(statement.bind(at, at == 1   ? db::Value{ids}
                              : at == 2 ? db::Value{now}
                              : at == 3 ? db::Value{tag_id}
                                        : db::Value{runs.at(static_cast<std::size_t>(at - 4))}));
    while (MUST(statement.step()))
      ++answered;
  }
  MUST(connection.execute_batch("COMMIT"));
  return answered;
}

} // namespace tessalytack::bench
