// Applying the fields of one record group: per-field last-writer-wins on the stored clocks, wire
// values turned into column values, records new here inserted whole, and the two writing steps
// every applying step shares. Used by the thread that holds the connection, inside the batch's
// savepoint.
#pragma once

#include "db/value.hpp"
#include "sync/apply/apply_context.hpp"
#include "sync/protocol/changes.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace tessalytack::sync {

enum class Conversion {
  Take,
  // The value names a record through a merge, so this replica stamps it anew.
  TakeRestamped,
  // A collection this library has neither as a row nor as a tombstone.
  MissingReference,
  // A parent not seen yet while the collections' field pass runs.
  Defer,
  // Wrong type, out of range, null where required, or refused by the library's own rules.
  Reject,
};

struct Converted {
  Conversion verdict = Conversion::Reject;
  db::Value value;
};

[[nodiscard]] std::expected<Converted, StoreError> convert_value(ApplyContext& context, const RecordTable& table,
                                                                 std::size_t field, const json::Value& value);

// The field index of a wire name; none for a name the table does not have.
[[nodiscard]] std::optional<std::size_t> field_index(const RecordTable& table, std::string_view name);

[[nodiscard]] std::expected<void, StoreError> apply_group(ApplyContext& context, const RecordTable& table,
                                                          const Uuid& uid, std::span<const FieldChange> changes);

// Applies the changes to an existing row and answers the row that holds the record afterwards
// (a merge over the unique field can move it). `same_uid` is false when the group reached the
// row only through merge tombstones.
[[nodiscard]] std::expected<std::int64_t, StoreError> apply_fields(ApplyContext& context, const RecordTable& table,
                                                                   std::int64_t row, bool same_uid,
                                                                   std::span<const FieldChange> changes);

// A missing row is an error.
[[nodiscard]] std::expected<db::Value, StoreError> read_field(db::Connection& connection, const RecordTable& table,
                                                              std::int64_t row, std::size_t field);

[[nodiscard]] std::expected<void, StoreError> write_field(ApplyContext& context, const RecordTable& table,
                                                          std::int64_t row, std::size_t field, const db::Value& value);

// Deletes the row; its links, clocks and references go through the schema, with no new clocks.
[[nodiscard]] std::expected<void, StoreError> delete_record(ApplyContext& context, const RecordTable& table,
                                                            std::int64_t row);

} // namespace tessalytack::sync
