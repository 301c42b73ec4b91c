/*
 * Bridges SQLite's C callbacks to std::function objects. create_function gives SQLite a heap-held
 * name and function; on each call the trampoline recovers them, wraps the arguments in a
 * FunctionCall and runs the function, which sets a result or an error on the same context. Text
 * views taken from arguments point into SQLite's memory, so they must not be kept past the call.
 */
#include "db/sql_function.hpp"

#include "db/value.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <new>

namespace tessalytack::db {

// The header spells these numbers out to do without <sqlite3.h>. storage_class() casts SQLite's
// number straight to the enum, so a mismatch has to stop the build.
static_assert(static_cast<int>(FunctionFlags::Deterministic) == SQLITE_DETERMINISTIC);
static_assert(static_cast<int>(FunctionFlags::DirectOnly) == SQLITE_DIRECTONLY);
static_assert(static_cast<int>(FunctionFlags::Innocuous) == SQLITE_INNOCUOUS);
static_assert(static_cast<int>(StorageClass::Integer) == SQLITE_INTEGER);
static_assert(static_cast<int>(StorageClass::Float) == SQLITE_FLOAT);
static_assert(static_cast<int>(StorageClass::Text) == SQLITE_TEXT);
static_assert(static_cast<int>(StorageClass::Blob) == SQLITE_BLOB);
static_assert(static_cast<int>(StorageClass::Null) == SQLITE_NULL);

namespace {

// One registration's state, owned by SQLite as user data and freed through destroy. FunctionCall
// only views the name, so it must stay at this address.
struct Registered {
  std::string name;
  SqlFunction function;
};

void trampoline(sqlite3_context* context, int count, sqlite3_value** values) {
  auto* registered = static_cast<Registered*>(sqlite3_user_data(context));
  FunctionCall call(context, registered->name, count, values);
  // Nothing may be thrown back through SQLite's C frames.
  try {
    registered->function(call);
  } catch (const std::bad_alloc&) {
    // Caught ahead of its base std::exception and reported without call.fail, which would allocate
    // again to format its message.
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& error) {
    call.fail(error.what());
  } catch (...) {
    call.fail("internal failure");
  }
}

void destroy(void* data) { delete static_cast<Registered*>(data); }

} // namespace

int FunctionCall::type_of(int index) const { return sqlite3_value_type(values_[index]); }

std::optional<std::int64_t> FunctionCall::integer(int index) {
  if (type_of(index) != SQLITE_INTEGER) {
    fail_type(index);
    return std::nullopt;
  }
  return sqlite3_value_int64(values_[index]);
}

std::optional<std::string_view> FunctionCall::text(int index) {
  if (type_of(index) != SQLITE_TEXT) {
    fail_type(index);
    return std::nullopt;
  }
  // The pointer is fetched before the length, so the length is that of the UTF-8 form just
  // returned.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(values_[index]));
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(values_[index])));
}

// The outer optional is empty when the call has failed, the inner one when the argument is NULL.
// So 7 fills both, NULL fills only the outer, and a text argument leaves the outer empty.
std::optional<std::optional<std::int64_t>> FunctionCall::integer_or_null(int index) {
  const int type = type_of(index);
  if (type == SQLITE_NULL)
    return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) {
    fail_type(index);
    return std::nullopt;
  }
  return std::optional<std::int64_t>(sqlite3_value_int64(values_[index]));
}

void FunctionCall::result(std::int64_t value) { sqlite3_result_int64(context_, value); }

void FunctionCall::result_text(std::string_view text) {
  sqlite3_result_text64(context_, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void FunctionCall::result_blob(std::span<const unsigned char> bytes) {
  // A null pointer would make the result NULL, so an empty span borrows the address of this byte
  // and stays a zero-length blob.
  static const unsigned char empty = 0;
  sqlite3_result_blob64(context_, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

void FunctionCall::result_null() { sqlite3_result_null(context_); }

bool FunctionCall::is_text(int index) const { return type_of(index) == SQLITE_TEXT; }

bool FunctionCall::is_null(int index) const { return type_of(index) == SQLITE_NULL; }

// SQLite converts a number to text in place, so 12 reads as "12" and type_of may answer TEXT
// afterwards; check the type first if it matters.
std::optional<std::string_view> FunctionCall::as_text(int index) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(values_[index]));
  const auto length = static_cast<std::size_t>(sqlite3_value_bytes(values_[index]));
  if (bytes == nullptr)
    return std::nullopt;
  return std::string_view(bytes, length);
}

void FunctionCall::result_argument(int index) { sqlite3_result_value(context_, values_[index]); }

void FunctionCall::fail_no_memory() { sqlite3_result_error_nomem(context_); }

void FunctionCall::fail_with(std::string_view message) {
  // The length is passed, so the message needs no closing NUL, and SQLite copies it before
  // returning.
  sqlite3_result_error(context_, message.data(), static_cast<int>(message.size()));
}

const void* FunctionCall::kept_data(int index) const { return sqlite3_get_auxdata(context_, index); }

void FunctionCall::keep_data(int index, void* data, void (*destroy)(void*)) {
  sqlite3_set_auxdata(context_, index, data, destroy);
}

void FunctionCall::fail(std::string_view message) {
  const std::string text = fmt::format("{}: {}", name_, message);
  sqlite3_result_error(context_, text.c_str(), static_cast<int>(text.size()));
}

void FunctionCall::fail_type(int index) {
  fail(fmt::format("Invalid function parameter type {} at index {}", storage_class_name(type_of(index)), index));
}

std::expected<void, DbError> create_function(Connection& connection, const char* name, int arg_count,
                                             FunctionFlags flags, SqlFunction function) {
  auto registered = std::make_unique<Registered>(Registered{name, std::move(function)});
  // The two null callbacks are the step and final functions of an aggregate; leaving them out
  // makes this a scalar function.
  const int code =
      sqlite3_create_function_v2(connection.handle(), name, arg_count, SQLITE_UTF8 | static_cast<int>(flags),
                                 registered.get(), trampoline, nullptr, nullptr, destroy);
  // SQLite calls the destructor itself when registration fails.
  registered.release();
  if (code != SQLITE_OK)
    return std::unexpected(DbError::from_sqlite(connection.handle(), code));
  return {};
}

void reset_unfinished_statements(Connection& connection) {
  sqlite3* handle = connection.handle();
  // Resetting a statement leaves it in the connection's list, so the walk can go on from it.
  // Bindings are kept, unlike in Statement::reset.
  for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(handle, statement)) {
    if (sqlite3_stmt_busy(statement))
      sqlite3_reset(statement);
  }
}

} // namespace tessalytack::db
