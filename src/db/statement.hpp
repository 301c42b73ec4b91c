// One prepared statement: binding by position, stepping, and strict typed column reads.
// Used by the thread that holds its connection.
#pragma once

#include "db/error.hpp"
#include "db/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tessalytack::db {

class Row;

class Statement {
public:
  // Takes ownership of a prepared statement of `connection`.
  Statement(sqlite3* connection, sqlite3_stmt* statement) : connection_(connection), statement_(statement) {}
  ~Statement();
  Statement(Statement&& other) noexcept
      : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int parameter_count() const;
  int column_count() const;
  std::string_view sql() const;

  // Binds parameter `index` (1-based).
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, DbError> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  [[nodiscard]] std::expected<void, DbError> bind(int index, unsigned value) {
    return bind(index, std::int64_t{value});
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, bool value) { return bind(index, std::int64_t{value}); }
  [[nodiscard]] std::expected<void, DbError> bind(int index, double value);
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::string_view text);
  [[nodiscard]] std::expected<void, DbError> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::span<const unsigned char> blob);
  [[nodiscard]] std::expected<void, DbError> bind(int index, const Blob& blob) {
    return bind(index, std::span<const unsigned char>(blob));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, Null);
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::nullopt_t) { return bind(index, Null{}); }
  [[nodiscard]] std::expected<void, DbError> bind(int index, const Value& value);
  template <typename T> [[nodiscard]] std::expected<void, DbError> bind(int index, const std::optional<T>& value) {
    if (!value)
      return bind(index, Null{});
    return bind(index, *value);
  }

  // Binds every parameter in order, after checking that the statement has exactly that many.
  template <typename... Params> [[nodiscard]] std::expected<void, DbError> bind_all(const Params&... params) {
    if (auto counted = check_parameter_count(sizeof...(Params)); !counted)
      return counted;
    int index = 0;
    std::expected<void, DbError> result;
    ((result.has_value() ? (result = bind(++index, params), 0) : 0), ...);
    return result;
  }

  // Advances to the next row: true when a row is there, false when the statement is done.
  [[nodiscard]] std::expected<bool, DbError> step();
  // Runs the statement to its end, ignoring any rows.
  [[nodiscard]] std::expected<void, DbError> run();
  // The current row; valid until the next step or reset.
  Row row() const;

  // Makes the statement ready to run again and drops its bindings.
  void reset();

  sqlite3_stmt* handle() const { return statement_; }

private:
  [[nodiscard]] std::expected<void, DbError> check_parameter_count(std::size_t given) const;
  [[nodiscard]] std::expected<void, DbError> checked(int code) const;

  sqlite3* connection_;
  sqlite3_stmt* statement_;
};

// Strict reads of the current row by column position. Each read accepts only the storage
// classes of its kind and fails naming the column otherwise.
class Row {
public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  int column_count() const;

  template <typename T> [[nodiscard]] std::expected<T, DbError> get(int index) const;

  // The bytes of a text value, unchecked and uncopied: valid until the statement steps or resets.
  // None for any other value (NULL, numbers, blobs). For reads of every row of a large table,
  // where a checked copy of each value would cost more than the read itself.
  [[nodiscard]] std::expected<std::optional<std::string_view>, DbError> text_bytes(int index) const;

private:
  sqlite3_stmt* statement_;
};

// The column kinds a Row reads: signed 64-bit, optional 64-bit, 32-bit signed and unsigned,
// optional unsigned 32 and 16 bit, flag, real, UTF-8 text, optional text and any value.
template <> std::expected<std::int64_t, DbError> Row::get<std::int64_t>(int index) const;
template <> std::expected<std::optional<std::int64_t>, DbError> Row::get<std::optional<std::int64_t>>(int index) const;
template <> std::expected<std::int32_t, DbError> Row::get<std::int32_t>(int index) const;
template <> std::expected<std::uint32_t, DbError> Row::get<std::uint32_t>(int index) const;
template <>
std::expected<std::optional<std::uint32_t>, DbError> Row::get<std::optional<std::uint32_t>>(int index) const;
template <>
std::expected<std::optional<std::uint16_t>, DbError> Row::get<std::optional<std::uint16_t>>(int index) const;
template <> std::expected<bool, DbError> Row::get<bool>(int index) const;
template <> std::expected<double, DbError> Row::get<double>(int index) const;
template <> std::expected<std::string, DbError> Row::get<std::string>(int index) const;
template <> std::expected<std::optional<std::string>, DbError> Row::get<std::optional<std::string>>(int index) const;
template <> std::expected<Value, DbError> Row::get<Value>(int index) const;

} // namespace tessalytack::db
