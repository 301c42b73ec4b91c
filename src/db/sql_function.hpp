// Plumbing for the program's own SQL functions: registration with owned state, argument
// checks that fail the calling statement with a message naming the function, and results.
// The functions run on the thread that steps the statement.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

struct sqlite3_context;
struct sqlite3_value;

namespace tessalytack::db {

// SQLite's function flags, combined with `|`.
enum class FunctionFlags : int {
  None = 0,
  Deterministic = 0x000000800,
  DirectOnly = 0x000080000,
  Innocuous = 0x000200000,
};
constexpr FunctionFlags operator|(FunctionFlags a, FunctionFlags b) {
  return static_cast<FunctionFlags>(static_cast<int>(a) | static_cast<int>(b));
}

// A value's storage class, numbered as SQLite numbers them.
enum class StorageClass : int { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// The arguments and result of one call.
class FunctionCall {
public:
  FunctionCall(sqlite3_context* context, std::string_view name, int count, sqlite3_value** values)
      : context_(context), name_(name), count_(count), values_(values) {}

  int argument_count() const { return count_; }
  sqlite3_value* argument(int index) const { return values_[index]; }
  // The argument's storage class as SQLite numbers it (SQLITE_INTEGER … SQLITE_NULL).
  int type_of(int index) const;
  StorageClass storage_class(int index) const { return static_cast<StorageClass>(type_of(index)); }
  bool is_text(int index) const;
  bool is_null(int index) const;
  // The argument read as text whatever its storage class, failing nothing; absent for NULL and
  // when SQLite ran out of memory converting it.
  std::optional<std::string_view> as_text(int index) const;

  // Each of these fails the call (and answers nothing) when the argument has another type.
  std::optional<std::int64_t> integer(int index);
  std::optional<std::string_view> text(int index);
  // An integer or NULL, as the clock functions take their stored values.
  std::optional<std::optional<std::int64_t>> integer_or_null(int index);

  void result(std::int64_t value);
  void result_text(std::string_view text);
  void result_blob(std::span<const unsigned char> bytes);
  void result_null();
  // The argument itself, unchanged and uncopied.
  void result_argument(int index);
  // Fails the call as out of memory.
  void fail_no_memory();
  // Fails the calling statement with this whole message.
  void fail_with(std::string_view message);

  // What the call keeps for argument `index` while the statement's value of it stays the same
  // (SQLite's auxiliary data): null when nothing is kept. keep() hands `value` to SQLite, which
  // may free it at once; then kept() answers null afterwards.
  template <typename T> const T* kept(int index) const { return static_cast<const T*>(kept_data(index)); }
  template <typename T> void keep(int index, std::unique_ptr<T> value) {
    keep_data(index, value.release(), [](void* data) { delete static_cast<T*>(data); });
  }
  // Fails the calling statement with "<function>: <message>".
  void fail(std::string_view message);
  // Fails naming the argument's storage class and place.
  void fail_type(int index);

  sqlite3_context* context() const { return context_; }
  std::string_view name() const { return name_; }

private:
  const void* kept_data(int index) const;
  void keep_data(int index, void* data, void (*destroy)(void*));

  sqlite3_context* context_;
  std::string_view name_;
  int count_;
  sqlite3_value** values_;
};

using SqlFunction = std::function<void(FunctionCall&)>;

// Registers (or replaces) a scalar function with UTF-8 text encoding; `arg_count` -1 takes any
// number. The function object lives until the function is replaced or the connection closes.
[[nodiscard]] std::expected<void, DbError> create_function(Connection& connection, const char* name, int arg_count,
                                                           FunctionFlags flags, SqlFunction function);

// Resets every statement of the connection that stopped part way through its rows: SQLite
// refuses to replace a function while one is. Only with the connection held, when nobody reads
// such a statement any more.
void reset_unfinished_statements(Connection& connection);

} // namespace tessalytack::db
