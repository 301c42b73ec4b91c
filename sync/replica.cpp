/*
 * Finds out which replica a library is and switches change capture to match. The stored id is read
 * first, its text then finds the origin row, and that row's number becomes the capture start
 * state. Absence at either lookup is a normal result that ends with capture off, while database
 * errors travel up as StoreError.
 */
#include "sync/replica.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/capture.hpp"

#include <fmt/format.h>

namespace tessalytack::sync {

namespace {

template <typename T> std::expected<T, StoreError> from_db(std::expected<T, db::DbError> result) {
  if (!result)
    return std::unexpected(StoreError{std::move(result).error()});
  return std::move(*result);
}

std::expected<void, StoreError> from_db(std::expected<void, db::DbError> result) {
  if (!result)
    return std::unexpected(StoreError{std::move(result).error()});
  return {};
}

} // namespace

std::expected<std::optional<ReplicaId>, StoreError> read_replica(db::Connection& connection) {
  // Selecting from a missing table is an SQL error, so the schema is asked first; a library
  // without sync tables then gives an empty result.
  const bool has_tables = TRY(from_db(db::query_value<bool>(
      connection, "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'sync_meta')")));
  if (!has_tables)
    return std::nullopt;
  const auto text = TRY(from_db(
      db::query_optional(connection, "SELECT value FROM sync_meta WHERE key = 'replica'", db::column<std::string>(0))));
  if (!text)
    return std::nullopt;
  // A stored id that does not parse counts as damage, not as absence, so attach_capture fails
  // instead of quietly leaving capture off.
  auto id = ReplicaId::parse(*text);
  if (!id)
    return std::unexpected(StoreError{Damaged{std::move(id).error()}});
  return *id;
}

std::expected<std::optional<std::int64_t>, StoreError> local_origin_id(db::Connection& connection) {
  const auto replica = TRY(read_replica(connection));
  if (!replica)
    return std::nullopt;
  return from_db(db::query_optional(connection, "SELECT id FROM sync_origins WHERE origin = ?1",
                                    db::column<std::int64_t>(0), replica->text()));
}

std::expected<void, StoreError> attach_capture(db::Connection& connection) {
  const auto origin = TRY(local_origin_id(connection));
  const CaptureStart start = origin ? CaptureStart{*origin, true} : CaptureStart{0, false};
  return from_db(register_capture_functions(connection, start));
}

} // namespace tessalytack::sync
