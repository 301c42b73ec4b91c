// The three ways the program runs a statement (one row, a list of rows, a change) and the
// small readers built on them. Every value goes in as a positional parameter; the statement
// text is always a fixed text. Used by the thread that holds the connection.
#pragma once

#include "base/try.hpp"
#include "db/connection.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessalytack::db {

// The message of the no-row failure, which the error record maps to `not_found`.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

// The columns of a whole bookmark row, in the order the bookmark row reader takes them.
inline constexpr std::string_view kBookmarkColumns =
    "id, url, title, description, image_url, favicon_url, domain, notes, is_favorite, collection_id, created_at, "
    "updated_at, revision, triaged_at, deleted_at, source, hex(title_key), hex(site_key), source_name, reading_at, "
    "reading_progress, read_at, (SELECT o.saved_at FROM offline_copies o WHERE o.bookmark_id = id), site_name";

namespace detail {

template <typename Mapper> using MappedValue = typename std::invoke_result_t<Mapper&, const Row&>::value_type;

template <typename... Params> [[nodiscard]] std::expected<CachedStatement, DbError>
bound(Connection& connection, std::string_view sql, const Params&... params) {
  CachedStatement statement = TRY(connection.prepare_cached(sql));
  TRY(statement->bind_all(params...));
  return statement;
}

} // namespace detail

// The first row mapped by `mapper` (Row → expected<T, DbError>), or the no-row failure.
// Rows after the first are not read.
template <typename Mapper, typename... Params>
[[nodiscard]] auto query_row(Connection& connection, std::string_view sql, Mapper&& mapper, const Params&... params)
    -> std::expected<detail::MappedValue<Mapper>, DbError> {
  CachedStatement statement = TRY(detail::bound(connection, sql, params...));
  if (!TRY(statement->step()))
    return std::unexpected(DbError::of(DbErrorKind::NoRows, std::string(kNoRowsMessage)));
  return mapper(statement->row());
}

// As query_row, with no row giving nothing; every other failure stays.
template <typename Mapper, typename... Params> [[nodiscard]] auto
query_optional(Connection& connection, std::string_view sql, Mapper&& mapper, const Params&... params)
    -> std::expected<std::optional<detail::MappedValue<Mapper>>, DbError> {
  CachedStatement statement = TRY(detail::bound(connection, sql, params...));
  if (!TRY(statement->step()))
    return std::nullopt;
  return TRY(mapper(statement->row()));
}

// Every row mapped in query order; the first failure drops the rows gathered so far.
template <typename Mapper, typename... Params>
[[nodiscard]] auto query_rows(Connection& connection, std::string_view sql, Mapper&& mapper, const Params&... params)
    -> std::expected<std::vector<detail::MappedValue<Mapper>>, DbError> {
  CachedStatement statement = TRY(detail::bound(connection, sql, params...));
  std::vector<detail::MappedValue<Mapper>> rows;
  while (TRY(statement->step()))
    rows.push_back(TRY(mapper(statement->row())));
  return rows;
}

// Runs one statement and answers the number of rows it changed.
template <typename... Params> [[nodiscard]] std::expected<std::int64_t, DbError>
execute(Connection& connection, std::string_view sql, const Params&... params) {
  CachedStatement statement = TRY(detail::bound(connection, sql, params...));
  TRY(statement->run());
  return connection.changes();
}

// A mapper reading column `index` of a row as T.
template <typename T> auto column(int index) {
  return [index](const Row& row) { return row.get<T>(index); };
}

// One value of a one-row query.
template <typename T, typename... Params> [[nodiscard]] std::expected<T, DbError>
query_value(Connection& connection, std::string_view sql, const Params&... params) {
  return query_row(connection, sql, column<T>(0), params...);
}

// The single value a pragma answers. `pragma` and `schema` are fixed names of the program,
// checked to be plain identifiers since they cannot be parameters.
template <typename T> [[nodiscard]] std::expected<T, DbError>
pragma_value(Connection& connection, std::string_view pragma, std::optional<std::string_view> schema = std::nullopt);

// The text of each row of a one-column query (the findings of "PRAGMA quick_check(5)").
[[nodiscard]] std::expected<std::vector<std::string>, DbError> collect_rows(Connection& connection,
                                                                            std::string_view sql);

// How many values of the first column of `sql` (a fixed statement without parameters) stand in
// two or more consecutive rows. With the rows ordered by that column it is the number of values
// that occur more than once, counted without copying a value per row. Values are equal when
// their storage class and bytes are, as grouping compares texts and blobs under BINARY.
[[nodiscard]] std::expected<std::int64_t, DbError> count_repeated_values(Connection& connection, std::string_view sql);

// Columns 0 through `last` of one row as integers; the first non-integer ends it with that failure.
[[nodiscard]] std::expected<std::vector<std::int64_t>, DbError> read_count_columns(const Row& row, int last);

// The text "PRAGMA [schema.]pragma", refusing names that are not plain identifiers.
[[nodiscard]] std::expected<std::string, DbError> pragma_text(std::string_view pragma,
                                                              std::optional<std::string_view> schema);

template <typename T> std::expected<T, DbError> pragma_value(Connection& connection, std::string_view pragma,
                                                             std::optional<std::string_view> schema) {
  const std::string sql = TRY(pragma_text(pragma, schema));
  return query_value<T>(connection, sql);
}

} // namespace tessalytack::db
