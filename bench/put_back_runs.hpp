// What a same-schema floor needs to put back what the library's undo puts back: the rows of a
// bulk change gathered into runs that write the same columns (as the undo gathers them), read
// from the library's state before the change, and the statements that write such a run.
#pragma once

#include <fmt/format.h>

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

} // namespace tessalytack::bench
