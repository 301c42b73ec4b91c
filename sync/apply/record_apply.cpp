/*
 * Turns one record's field changes into row writes with matching clocks. apply_group resolves the
 * uid first: a live row goes to apply_fields, a deleted one only has its later edits counted, and
 * an unknown uid goes to insert_record. Both writing paths convert values with convert_value and
 * hand a clash over field 0, the unique field, to the merge code, which calls back into
 * apply_fields, read_field, write_field and delete_record. write_field and delete_record note the
 * row in the context but stamp nothing, so the caller has to pair a write with its clock.
 */
#include "sync/apply/record_apply.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/apply/remote_values.hpp"
#include "sync/apply/unique.hpp"
#include "sync/store/clocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::sync {

namespace {

// These are positions in a table's field list, the first three for bookmarks and the last for
// collections. The same positions number the clock rows and index the columns, so they must move
// together with the list.
constexpr std::size_t kFavoriteField = 6;
constexpr std::size_t kCollectionField = 7;
constexpr std::size_t kReadingProgressField = 14;
constexpr std::size_t kParentField = 4;

std::int64_t entity_number(const RecordTable& table) { return static_cast<std::int64_t>(table.entity); }

// The list holds field positions. A null for one of them is rejected, which makes apply_fields
// pass over the change and insert_record skip the whole record.
bool is_required(const RecordTable& table, std::size_t field) {
  return std::ranges::find(table.required, field) != table.required.end();
}

// The two fields that name a collection by its uid.
bool is_collection_reference(const RecordTable& table, std::size_t field) {
  return (table.entity == EntityKind::Bookmark && field == kCollectionField) ||
         (table.entity == EntityKind::Collection && field == kParentField);
}

// Whole numbers are accepted too, so a progress sent as 1 becomes 1.0 and is not refused for its
// type.
std::optional<double> number_of(const json::Value& value) {
  if (const auto* whole = value.unsigned_integer())
    return static_cast<double>(*whole);
  if (const auto* negative = value.signed_integer())
    return static_cast<double>(*negative);
  if (const auto* real = value.floating())
    return *real;
  return std::nullopt;
}

// Turns a collection's uid into the row number it has in this library. A value that is no text or
// no uid is rejected; null does not get here, because convert_value answers it first.
std::expected<Converted, StoreError> convert_reference(ApplyContext& context, const RecordTable& table,
                                                       const json::Value& value) {
  const std::string* text = value.text();
  if (text == nullptr)
    return Converted{};
  const auto uid = Uuid::parse(*text);
  if (!uid)
    return Converted{};
  const Resolution found = TRY(resolve_uid(context.connection, kCollectionsTable, *uid));
  // If uid A was merged into B, a reference to A gives B's row with TakeRestamped, so the
  // reference travels again naming B.
  if (const auto* live = std::get_if<Found>(&found))
    return Converted{live->uid == *uid ? Conversion::Take : Conversion::TakeRestamped, db::Value{live->row}};
  // A reference to a deleted collection becomes null under the sender's clock, so the record is
  // kept and stands outside any collection.
  if (std::holds_alternative<Deleted>(found))
    return Converted{Conversion::Take, db::Value{}};
  // During the field pass the parent may still follow in the same batch. Once parents_final is
  // set, and for bookmarks at any time, an unknown collection counts as missing.
  if (table.entity == EntityKind::Collection && !context.parents_final)
    return Converted{Conversion::Defer, db::Value{}};
  return Converted{Conversion::MissingReference, db::Value{}};
}

// Collects one slot per field, looks for a clash on field 0, then writes the row and its clocks.
// Nothing is written until the slots are complete, so a record is inserted whole or not at all.
std::expected<void, StoreError> insert_record(ApplyContext& context, const RecordTable& table, const Uuid& uid,
                                              std::span<const FieldChange> changes) {
  std::vector<std::optional<Slot>> slots(table.fields.size());
  for (const auto& change : changes) {
    const auto index = field_index(table, change.field);
    if (!index)
      continue;
    Converted converted = TRY(convert_value(context, table, *index, change.value));
    switch (converted.verdict) {
    case Conversion::Take:
      slots[*index] = Slot{std::move(converted.value), change.clock};
      break;
    case Conversion::TakeRestamped: {
      // The new clock is put into the same form as a received one, so that the slots can be
      // compared and stored alike further on.
      const RowClock fresh = TRY(fresh_clock(context));
      slots[*index] = Slot{std::move(converted.value), TRY(clock_of_row(context.origins, fresh))};
      break;
    }
    case Conversion::Defer:
      // Any real parent clock beats this one, so the retry or a later batch places the record.
      slots[*index] = Slot{db::Value{}, Clock{0, context.local_replica, 0}};
      break;
    case Conversion::MissingReference:
    case Conversion::Reject:
      break;
    }
  }
  // One gap drops the whole record, for example a bookmark whose collection is missing here. No
  // clock or tombstone is left behind, so a complete group for this uid can still insert it later.
  if (std::ranges::any_of(slots, [](const auto& slot) { return !slot.has_value(); })) {
    ++context.skipped;
    return {};
  }
  std::vector<Slot> complete;
  complete.reserve(slots.size());
  for (auto& slot : slots)
    complete.push_back(std::move(*slot));
  // This has to come before the INSERT, or two rows would claim the same unique value. No row is
  // excluded from the search, because this record has none yet.
  if (const auto holder = TRY(find_unique_clash(context.connection, table, complete[0].value, std::nullopt)))
    return insert_clash(context, table, uid, *holder, complete, changes);

  // The uid is ?1, the fields start at ?2 and the time comes last: with 17 columns the fields take
  // ?2 to ?18 and the time ?19. Columns must be in the order of the fields, since a column's place
  // also picks its slot.
  const std::size_t count = table.columns.size();
  std::string columns = "uid";
  std::string values = "?1";
  for (std::size_t place = 0; place < count; ++place) {
    columns += fmt::format(", {}", table.columns[place]);
    values += fmt::format(", ?{}", place + 2);
  }
  const std::size_t now = count + 2;
  switch (table.entity) {
  case EntityKind::Bookmark:
    // Domain and url_key are computed from ?2, the address in field 0, so they cannot disagree
    // with it. write_field does the same when the address changes.
    columns += ", domain, url_key, updated_at";
    values += fmt::format(", zq_domain(?2), zq_url_key(?2), ?{}", now);
    break;
  case EntityKind::Feed:
    columns += ", created_at, updated_at";
    values += fmt::format(", ?{0}, ?{0}", now);
    break;
  default:
    columns += ", created_at";
    values += fmt::format(", ?{}", now);
    break;
  }
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table.table, columns, values);
  {
    auto statement = TRY(from_db(context.connection.prepare_cached(sql)));
    TRY(from_db(statement->bind(1, uid.text())));
    for (std::size_t place = 0; place < count; ++place)
      TRY(from_db(statement->bind(static_cast<int>(place) + 2, complete[place].value)));
    TRY(from_db(statement->bind(static_cast<int>(now), context.now)));
    TRY(from_db(statement->run()));
  }
  // Read before the clocks are written, because another insert on this connection can change the
  // answer.
  const std::int64_t row = context.connection.last_insert_rowid();
  std::vector<std::pair<std::int64_t, RowClock>> clocks;
  clocks.reserve(count);
  for (std::size_t place = 0; place < count; ++place)
    clocks.emplace_back(static_cast<std::int64_t>(place), TRY(stored_clock(context, complete[place].clock)));
  TRY(replace_record_clocks(context.connection, entity_number(table), row, clocks));
  context.note_row(table, row);
  return {};
}

} // namespace

std::optional<std::size_t> field_index(const RecordTable& table, std::string_view name) {
  const auto at = std::ranges::find(table.fields, name);
  if (at == table.fields.end())
    return std::nullopt;
  return static_cast<std::size_t>(at - table.fields.begin());
}

// The checks go from the particular to the general: null, the flag, the progress, the references,
// and whatever is left must be an allowed text. A bare Converted{} means Reject, and a wrong type
// is refused without being coerced.
std::expected<Converted, StoreError> convert_value(ApplyContext& context, const RecordTable& table, std::size_t field,
                                                   const json::Value& value) {
  if (value.is_null()) {
    if (is_required(table, field))
      return Converted{};
    return Converted{Conversion::Take, db::Value{}};
  }
  if (table.entity == EntityKind::Bookmark && field == kFavoriteField) {
    // Stored as 1 or 0, but only a JSON boolean is taken; a number 1 is rejected.
    if (const bool* flag = value.boolean())
      return Converted{Conversion::Take, db::Value{std::int64_t{*flag ? 1 : 0}}};
    return Converted{};
  }
  if (table.entity == EntityKind::Bookmark && field == kReadingProgressField) {
    const auto number = number_of(value);
    // Both ends are included. A value such as 1.01 is rejected, not clamped to 1.
    if (number && *number >= 0.0 && *number <= 1.0)
      return Converted{Conversion::Take, db::Value{*number}};
    return Converted{};
  }
  if (is_collection_reference(table, field))
    return convert_reference(context, table, value);
  if (const std::string* text = value.text(); text != nullptr && remote_text_allowed(table, field, *text))
    return Converted{Conversion::Take, db::Value{*text}};
  return Converted{};
}

std::expected<void, StoreError> apply_group(ApplyContext& context, const RecordTable& table, const Uuid& uid,
                                            std::span<const FieldChange> changes) {
  const Resolution found = TRY(resolve_uid(context.connection, table, uid));
  if (const auto* live = std::get_if<Found>(&found)) {
    if (live->uid == uid) {
      TRY(apply_fields(context, table, live->row, true, changes));
      return {};
    }
    // The uid was merged away, so the survivor gets only the changes that beat the merge's clock.
    // An older change that arrives late must not undo what the merge settled.
    std::vector<FieldChange> later;
    for (const auto& change : changes)
      if (!TRY(older_than_merge(context, uid, change.clock)))
        later.push_back(change);
    TRY(apply_fields(context, table, live->row, false, later));
    return {};
  }
  if (const auto* deleted = std::get_if<Deleted>(&found)) {
    // The deletion wins whatever the clocks; edits made after it are counted so they are named.
    for (const auto& change : changes)
      if (deleted->clock && TRY(beats_stored(context, change.clock, deleted->clock)))
        ++context.lost_to_deletions;
    return {};
  }
  // The merges end at a uid that has neither a row nor a tombstone here. Inserting under the
  // group's own uid would bring back a record that was merged away.
  if (std::get<Absent>(found).uid != uid) {
    ++context.skipped;
    return {};
  }
  return insert_record(context, table, uid, changes);
}

// Fields are decided one by one, so a change that loses or is refused does not hold back the
// others. After the call `row` may be gone, and the caller has to go on with the returned number.
std::expected<std::int64_t, StoreError> apply_fields(ApplyContext& context, const RecordTable& table, std::int64_t row,
                                                     bool same_uid, std::span<const FieldChange> changes) {
  const std::int64_t entity = entity_number(table);
  std::optional<Slot> pending_unique;
  for (const auto& change : changes) {
    const auto index = field_index(table, change.field);
    if (!index)
      continue;
    const auto field = static_cast<std::int64_t>(*index);
    const auto stored = TRY(field_clock(context.connection, entity, row, field));
    // Tested before the conversion, so a change that has lost already is not counted as skipped
    // for a missing collection.
    if (!TRY(beats_stored(context, change.clock, stored)))
      continue;
    Converted converted = TRY(convert_value(context, table, *index, change.value));
    bool restamp = false;
    switch (converted.verdict) {
    case Conversion::Take:
      restamp = !same_uid;
      break;
    case Conversion::TakeRestamped:
      restamp = true;
      break;
    // The stored clock stays as it was, here and in the two cases below, so the same change can
    // still win once its collection is known.
    case Conversion::MissingReference:
      ++context.skipped;
      continue;
    case Conversion::Defer:
    case Conversion::Reject:
      continue;
    }
    if (*index == 0) {
      // Written last: a clash with another row merges the two, which may move this record.
      pending_unique = Slot{std::move(converted.value), change.clock};
      continue;
    }
    // An equal value is not written again, which leaves a bookmark's revision and updated_at
    // alone.
    const db::Value current = TRY(read_field(context.connection, table, row, *index));
    const bool differs = current != converted.value;
    if (!restamp) {
      if (differs)
        TRY(write_field(context, table, row, *index, converted.value));
      // The clock moves on even when the value is equal. With clocks simplified to numbers: the
      // row holds X at 5 and X arrives at 9; if 5 stayed, a late Y at 7 would win.
      TRY(upsert_clock(context.connection, entity, row, field, TRY(stored_clock(context, change.clock))));
    } else if (differs || is_collection_reference(table, *index)) {
      // The value reached this row through a merge: it travels again under this replica's clock.
      if (differs)
        TRY(write_field(context, table, row, *index, converted.value));
      // An equal collection reference is stamped as well: the row number may match although the
      // change named the collection by a merged uid.
      TRY(upsert_clock(context.connection, entity, row, field, TRY(fresh_clock(context))));
    }
  }
  if (!pending_unique)
    return row;
  if (same_uid)
    return set_unique_value(context, table, row, pending_unique->value,
                            TRY(stored_clock(context, pending_unique->clock)));
  // Reached through a merge, the value travels again under this replica's clock, even when it is
  // the one the row holds: otherwise a change of the row older than this one could win later,
  // and this change would win again when it arrives a second time.
  if (TRY(read_field(context.connection, table, row, 0)) == pending_unique->value) {
    TRY(upsert_clock(context.connection, entity, row, 0, TRY(fresh_clock(context))));
    return row;
  }
  return set_unique_value(context, table, row, pending_unique->value, TRY(fresh_clock(context)));
}

std::expected<db::Value, StoreError> read_field(db::Connection& connection, const RecordTable& table, std::int64_t row,
                                                std::size_t field) {
  const std::string sql = fmt::format("SELECT {} FROM {} WHERE id = ?1", table.columns[field], table.table);
  return from_db(db::query_value<db::Value>(connection, sql, row));
}

// What else changes depends on the entity: a bookmark also gets a new revision and updated_at, a
// feed a new updated_at, and the others just the column.
std::expected<void, StoreError> write_field(ApplyContext& context, const RecordTable& table, std::int64_t row,
                                            std::size_t field, const db::Value& value) {
  db::Connection& connection = context.connection;
  switch (table.entity) {
  case EntityKind::Bookmark:
    // The address needs its own statement, because the general one would leave domain and url_key
    // describing the old address.
    if (field == 0)
      TRY(from_db(db::execute(connection,
                              "UPDATE bookmarks SET url = ?1, domain = zq_domain(?1), url_key = zq_url_key(?1),\n"
                              "revision = revision + 1, updated_at = ?3 WHERE id = ?2",
                              value, row, context.now)));
    else
      TRY(from_db(db::execute(connection,
                              fmt::format("UPDATE bookmarks SET {} = ?1, revision = revision + 1, updated_at = ?3 "
                                          "WHERE id = ?2",
                                          table.columns[field]),
                              value, row, context.now)));
    break;
  case EntityKind::Feed:
    TRY(from_db(db::execute(
        connection, fmt::format("UPDATE feeds SET {} = ?1, updated_at = ?3 WHERE id = ?2", table.columns[field]), value,
        row, context.now)));
    break;
  default:
    TRY(from_db(db::execute(connection,
                            fmt::format("UPDATE {} SET {} = ?1 WHERE id = ?2", table.table, table.columns[field]),
                            value, row)));
    break;
  }
  context.note_row(table, row);
  return {};
}

// Writes no tombstone; retire_into adds one after this call. A feed's uid has to be read while its
// row still exists.
std::expected<void, StoreError> delete_record(ApplyContext& context, const RecordTable& table, std::int64_t row) {
  db::Connection& connection = context.connection;
  if (table.entity == EntityKind::Feed)
    if (const auto uid = TRY(uid_of_row(connection, table, row)))
      context.removed_feed_uids.push_back(*uid);
  // Children move to the top level alike on every device that applies the deletion.
  if (table.entity == EntityKind::Collection)
    TRY(from_db(db::execute(connection, "UPDATE collections SET parent_id = NULL WHERE parent_id = ?1", row)));
  TRY(from_db(db::execute(connection, fmt::format("DELETE FROM {} WHERE id = ?1", table.table), row)));
  context.note_row(table, row);
  return {};
}

} // namespace tessalytack::sync
