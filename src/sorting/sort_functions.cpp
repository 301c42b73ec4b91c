#include "sorting/sort_functions.hpp"

#include "base/try.hpp"
#include "sorting/collator.hpp"
#include "sorting/sort_settings.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace tessalytack::sorting {

namespace {

enum class KeyOf { whole_text, site };

// What one registered function owns: its collator and the buffer its keys are built in.
struct KeyFunction {
  const char* name;
  KeyOf key_of;
  Collator collator;
  SortKey key;
};

std::string_view type_name(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "an integer";
  case SQLITE_FLOAT:
    return "a real number";
  case SQLITE_BLOB:
    return "a blob";
  case SQLITE_NULL:
    return "NULL";
  default:
    return "text";
  }
}

void compute_key(sqlite3_context* context, int, sqlite3_value** arguments) {
  auto& function = *static_cast<KeyFunction*>(sqlite3_user_data(context));
  sqlite3_value* argument = arguments[0];
  if (const int type = sqlite3_value_type(argument); type != SQLITE_TEXT) {
    const std::string message = fmt::format("{} expects text, not {}", function.name, type_name(type));
    sqlite3_result_error(context, message.c_str(), static_cast<int>(message.size()));
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argument));
  if (bytes == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  std::string_view text(bytes, static_cast<std::size_t>(sqlite3_value_bytes(argument)));
  if (function.key_of == KeyOf::site)
    text = site_key_text(text);
  if (!function.collator.sort_key(text, function.key)) {
    const std::string message = fmt::format("{}: the text is not valid UTF-8", function.name);
    sqlite3_result_error(context, message.c_str(), static_cast<int>(message.size()));
    return;
  }
  // A zero-length blob stays a blob (a null pointer would give NULL).
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key = function.key.empty() ? &kEmpty : function.key.data();
  sqlite3_result_blob(context, key, static_cast<int>(function.key.size()), SQLITE_TRANSIENT);
}

void destroy_key_function(void* function) { delete static_cast<KeyFunction*>(function); }

std::expected<void, db::DbError> register_key_function(sqlite3* connection, const char* name, KeyOf key_of,
                                                       std::string_view tag) {
  auto* function = new KeyFunction{name, key_of, collator_for_language(tag), {}};
  // SQLite destroys the user data itself, also when the registration fails.
  const int result = sqlite3_create_function_v2(connection, name, 1, SQLITE_UTF8 | SQLITE_INNOCUOUS, function,
                                                compute_key, nullptr, nullptr, destroy_key_function);
  if (result != SQLITE_OK)
    return std::unexpected(db::DbError::from_sqlite(connection, result));
  return {};
}

// SQLite refuses to replace a function while a statement of the connection is part way through its
// rows. Under the connection lock nobody is reading such a statement any more (the lock holder is
// here), so it is one left unreset, and resetting it loses nothing.
void reset_unfinished_statements(sqlite3* connection) {
  for (sqlite3_stmt* statement = sqlite3_next_stmt(connection, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(connection, statement)) {
    if (sqlite3_stmt_busy(statement))
      sqlite3_reset(statement);
  }
}

} // namespace

std::string_view site_key_text(std::string_view domain) {
  if (domain.size() < 4 || domain[3] != '.')
    return domain;
  for (std::size_t i = 0; i < 3; ++i) {
    if (domain[i] != 'w' && domain[i] != 'W')
      return domain;
  }
  return domain.substr(4);
}

std::expected<void, db::DbError> register_sort_functions(db::Connection& connection, std::string_view tag) {
  // Cached statements would only be prepared again after the change; dropping them is cheaper.
  connection.flush_statement_cache();
  reset_unfinished_statements(connection.handle());
  TRY(register_key_function(connection.handle(), "zq_sort_key", KeyOf::whole_text, tag));
  TRY(register_key_function(connection.handle(), "zq_site_key", KeyOf::site, tag));
  return {};
}

std::expected<void, db::DbError> sort_functions_for_setting(db::Connection& connection) {
  const auto language = read_sort_setting(connection, "sort_language");
  return register_sort_functions(connection, language ? std::string_view(*language) : std::string_view("en"));
}

} // namespace tessalytack::sorting
