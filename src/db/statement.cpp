/*
 * Wraps a prepared statement: bind puts values in, step or run advances it, and Row reads the
 * current row's columns, checking index, type and range before converting. Statement owns the
 * handle and Row only borrows it, so a Row, and a view taken from it, must not be used after the
 * statement steps, resets or is destroyed. SQLite's failures become DbError values through the
 * connection kept beside the handle.
 */
#include "db/statement.hpp"

#include "db/utf8.hpp"

#include "base/try.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace tessalytack::db {

const char* storage_class_name(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "INTEGER";
  case SQLITE_FLOAT:
    return "REAL";
  case SQLITE_TEXT:
    return "TEXT";
  case SQLITE_BLOB:
    return "BLOB";
  // SQLITE_NULL comes here, as would an unknown number.
  default:
    return "NULL";
  }
}

Statement::~Statement() {
  if (statement_ != nullptr)
    sqlite3_finalize(statement_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalize the handle and then keep it. The source ends up
  // null, so its destructor has nothing to finalize.
  if (this != &other) {
    if (statement_ != nullptr)
      sqlite3_finalize(statement_);
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(statement_); }
int Statement::column_count() const { return sqlite3_column_count(statement_); }
std::string_view Statement::sql() const { return sqlite3_sql(statement_); }

std::expected<void, DbError> Statement::checked(int code) const {
  if (code == SQLITE_OK)
    return {};
  // A bad index gets a kind of its own. Parameters count from 1, so index 3 of a two-parameter
  // statement ends here, as does index 0.
  if (code == SQLITE_RANGE)
    return std::unexpected(DbError::of(DbErrorKind::BadIndex, "parameter index out of range"));
  return std::unexpected(DbError::from_sqlite(connection_, code));
}

std::expected<void, DbError> Statement::bind(int index, std::int64_t value) {
  return checked(sqlite3_bind_int64(statement_, index, value));
}

std::expected<void, DbError> Statement::bind(int index, double value) {
  return checked(sqlite3_bind_double(statement_, index, value));
}

std::expected<void, DbError> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT has SQLite copy the bytes at once, so the caller's text may go before the
  // statement is stepped.
  return checked(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, DbError> Statement::bind(int index, std::span<const unsigned char> blob) {
  // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
  static const unsigned char empty = 0;
  const void* data = blob.empty() ? &empty : blob.data();
  return checked(sqlite3_bind_blob64(statement_, index, data, blob.size(), SQLITE_TRANSIENT));
}

std::expected<void, DbError> Statement::bind(int index, Null) { return checked(sqlite3_bind_null(statement_, index)); }

std::expected<void, DbError> Statement::bind(int index, const Value& value) {
  // Picks the overload for the alternative held; strings and blobs convert to the view overloads
  // and are copied there.
  return std::visit([&](const auto& held) { return bind(index, held); }, value.data);
}

// SQLite runs a statement with unbound parameters as if they were NULL, so a missing value would
// otherwise pass unnoticed.
std::expected<void, DbError> Statement::check_parameter_count(std::size_t given) const {
  const auto wanted = static_cast<std::size_t>(parameter_count());
  if (given == wanted)
    return {};
  return std::unexpected(
      DbError::of(DbErrorKind::ParameterCount,
                  fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, wanted)));
}

std::expected<bool, DbError> Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW)
    return true;
  if (code == SQLITE_DONE)
    return false;
  // The extended code tells apart failures that share a primary one: a unique violation is 2067
  // and a foreign key violation 787, both 19 in the low byte.
  return std::unexpected(DbError::from_sqlite(connection_, sqlite3_extended_errcode(connection_)));
}

std::expected<void, DbError> Statement::run() {
  // Rows are passed over unread; stopping at the first would leave the statement active.
  while (TRY(step())) {
  }
  return {};
}

Row Statement::row() const { return Row(statement_); }

void Statement::reset() {
  // Resetting alone keeps the bindings, so they are cleared as well and the next use starts with
  // NULL parameters. The code returned here only repeats a failure that step has already reported.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

// Row reads.

namespace {

// Gives "column 2 `url`" for messages, or just "column 2" when SQLite has no name to give, as when
// memory runs out.
std::string column_label(sqlite3_stmt* statement, int index) {
  const char* name = sqlite3_column_name(statement, index);
  return name != nullptr ? fmt::format("column {} `{}`", index, name) : fmt::format("column {}", index);
}

// The storage class of a column, after checking that the column exists.
std::expected<int, DbError> column_type(sqlite3_stmt* statement, int index) {
  // SQLite leaves a read outside the row undefined, so the bounds are tested first. Columns count
  // from 0, parameters from 1.
  if (index < 0 || index >= sqlite3_column_count(statement))
    return std::unexpected(DbError::of(DbErrorKind::BadIndex, fmt::format("Invalid column index: {}", index)));
  return sqlite3_column_type(statement, index);
}

DbError wrong_type(sqlite3_stmt* statement, int index, int found, std::string_view wanted) {
  return DbError::of(DbErrorKind::WrongType,
                     fmt::format("Invalid column type {} at {}, expected {}", storage_class_name(found),
                                 column_label(statement, index), wanted));
}

// Compares in 64 bits, both bounds included, so callers can narrow the result without changing it.
// Nothing is converted: the text '5' is a WrongType failure, not 5.
std::expected<std::int64_t, DbError> integer_in(sqlite3_stmt* statement, int index, std::int64_t low, std::int64_t high,
                                                std::string_view wanted) {
  const int type = TRY(column_type(statement, index));
  if (type != SQLITE_INTEGER)
    return std::unexpected(wrong_type(statement, index, type, wanted));
  const std::int64_t value = sqlite3_column_int64(statement, index);
  if (value < low || value > high)
    return std::unexpected(
        DbError::of(DbErrorKind::OutOfRange, fmt::format("Integer {} out of range at {}, expected {}", value,
                                                         column_label(statement, index), wanted)));
  return value;
}

// Only NULL gives an empty optional; a wrong type or an integer that does not fit is still a
// failure.
template <typename T> std::expected<std::optional<T>, DbError> optional_integer(sqlite3_stmt* statement, int index) {
  const int type = TRY(column_type(statement, index));
  if (type == SQLITE_NULL)
    return std::nullopt;
  // The bounds are T's own, so the cast below keeps the value: 70,000 read as 16 bits fails
  // instead of wrapping to 4,464.
  const std::int64_t value =
      TRY(integer_in(statement, index, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), "an integer"));
  return static_cast<T>(value);
}

} // namespace

int Row::column_count() const { return sqlite3_column_count(statement_); }

template <> std::expected<std::int64_t, DbError> Row::get<std::int64_t>(int index) const {
  return integer_in(statement_, index, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), "an integer");
}

template <> std::expected<std::optional<std::int64_t>, DbError> Row::get<std::optional<std::int64_t>>(int index) const {
  return optional_integer<std::int64_t>(statement_, index);
}

template <> std::expected<std::int32_t, DbError> Row::get<std::int32_t>(int index) const {
  const std::int64_t value = TRY(integer_in(statement_, index, std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max(), "a 32-bit integer"));
  return static_cast<std::int32_t>(value);
}

template <> std::expected<std::uint32_t, DbError> Row::get<std::uint32_t>(int index) const {
  // The lower bound of 0 makes -1 a failure, where a bare cast would give 4,294,967,295.
  const std::int64_t value =
      TRY(integer_in(statement_, index, 0, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer"));
  return static_cast<std::uint32_t>(value);
}

template <>
std::expected<std::optional<std::uint32_t>, DbError> Row::get<std::optional<std::uint32_t>>(int index) const {
  return optional_integer<std::uint32_t>(statement_, index);
}

template <>
std::expected<std::optional<std::uint16_t>, DbError> Row::get<std::optional<std::uint16_t>>(int index) const {
  return optional_integer<std::uint16_t>(statement_, index);
}

// Nonzero integers are true, negative ones included; NULL is a failure, not false.
template <> std::expected<bool, DbError> Row::get<bool>(int index) const { return TRY(get<std::int64_t>(index)) != 0; }

template <> std::expected<double, DbError> Row::get<double>(int index) const {
  const int type = TRY(column_type(statement_, index));
  // Integers pass too, since a whole number may be stored as INTEGER: 3 reads as 3.0. Beyond 2^53
  // the result may be rounded.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return std::unexpected(wrong_type(statement_, index, type, "a real"));
  return sqlite3_column_double(statement_, index);
}

template <> std::expected<std::string, DbError> Row::get<std::string>(int index) const {
  const int type = TRY(column_type(statement_, index));
  if (type != SQLITE_TEXT)
    return std::unexpected(wrong_type(statement_, index, type, "text"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  // The explicit length keeps NUL bytes inside the text, and the copy lets the string outlive the
  // row.
  std::string text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
  // SQLite stores text without checking its encoding, so invalid bytes can reach this point.
  if (!is_valid_utf8(text))
    return std::unexpected(DbError::of(DbErrorKind::InvalidUtf8,
                                       fmt::format("Invalid UTF-8 text at {}", column_label(statement_, index))));
  return text;
}

template <> std::expected<std::optional<std::string>, DbError> Row::get<std::optional<std::string>>(int index) const {
  const int type = TRY(column_type(statement_, index));
  if (type == SQLITE_NULL)
    return std::nullopt;
  // An empty text comes back as a present, empty string, apart from NULL.
  return TRY(get<std::string>(index));
}

// A column that is not text, NULL included, gives nothing instead of a WrongType failure. The view
// points into SQLite's memory and ends with the next step or reset; its bytes are not checked as
// UTF-8.
std::expected<std::optional<std::string_view>, DbError> Row::text_bytes(int index) const {
  if (TRY(column_type(statement_, index)) != SQLITE_TEXT)
    return std::nullopt;
  // The text's bytes as stored, through the blob form: the text form copies every value that
  // points into a page of the file, only to end it with a NUL, which a read of every row would
  // pay for each of its values.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
  // Tested before the pointer, because SQLite may answer null for zero bytes, which is no failure.
  if (size == 0)
    return std::string_view();
  // No bytes for a text that is there means SQLite could not make them.
  if (bytes == nullptr)
    return std::unexpected(DbError::from_sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
  return std::string_view(bytes, size);
}

// Takes the column in whatever storage class it has, so only a bad index fails by type_of-like
// checks here; the caller sees the class from the alternative held.
template <> std::expected<Value, DbError> Row::get<Value>(int index) const {
  const int type = TRY(column_type(statement_, index));
  switch (type) {
  case SQLITE_INTEGER:
    return Value{sqlite3_column_int64(statement_, index)};
  case SQLITE_FLOAT:
    return Value{sqlite3_column_double(statement_, index)};
  case SQLITE_TEXT: {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    Value text;
    // The bytes go in as they are, without the UTF-8 check that get<std::string> makes.
    text.data.emplace<std::string>(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
    return text;
  }
  case SQLITE_BLOB: {
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement_, index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
    // A zero-length blob arrives as a null pointer with size 0 and becomes an empty Blob, distinct
    // from Null.
    return Value{Blob(bytes, bytes + size)};
  }
  default:
    return Value{Null{}};
  }
}

} // namespace tessalytack::db
